"""kelm-server as clients use it: the OpenAI speech route (streamed WAV, PCM and
events), voices, models, health and metrics, refused requests, a full queue,
clients that leave, authentication and shutdown."""
import base64
import io
import json
import os
import re
import signal
import subprocess
import threading
import time
import wave

import pytest

from conftest import TEXT, write_voice
from server_support import (SERVER, ServerProcess, api_key_file, connect, metric, multipart,
                            request, running_server, speech, wait_until)

WORKERS, QUEUE = 2, 2
# Each piece of text stops at about this much audio: requests take a few seconds on 2 cores.
MAX_AUDIO_SECONDS = 1
MAX_INPUT_CHARS = 4096
HEADER_BYTES = 44
SAMPLE_RATE = 24000


@pytest.fixture(scope="module")
def voices_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("voices")
    write_voice(folder / "alice.wav")
    return folder


@pytest.fixture(scope="module")
def server(demo_model, voices_dir, tmp_path_factory):
    archive, vocab = demo_model
    with running_server(["-m", archive, "--vocab", vocab, "--voices", voices_dir,
                         "--workers", WORKERS, "--queue", QUEUE,
                         "--max-audio-seconds", MAX_AUDIO_SECONDS],
                        tmp_path_factory.mktemp("server") / "server.log") as process:
        yield process


def say(server, seed, **fields):
    fields = {"model": "kelm", "input": TEXT, "voice": "alice", "seed": seed, **fields}
    return speech(server.port, **fields)


def pcm_of_wav(data):
    with wave.open(io.BytesIO(data)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, SAMPLE_RATE)
        return w.readframes(w.getnframes())


@pytest.mark.parametrize("args, message", [
    ([], "-m and --vocab are required"),
    (["-m", "m", "--vocab", "v", "--port", "70000"], "--port takes a whole number from 0 to 65535"),
    (["-m", "m", "--vocab", "v", "--workers", "0"], "--workers takes a whole number from 1 to 64"),
    (["-m", "m", "--vocab", "v", "--max-audio-seconds", "nan"], "--max-audio-seconds takes a number"),
    (["-m", "m", "--vocab", "v", "--bogus"], "unknown option --bogus"),
    (["-m", "m", "--vocab", "v", "--verbose=yes"], "--verbose takes no value"),
    (["-m", "m", "--vocab"], "missing value for --vocab"),
], ids=["nothing", "port", "workers", "audio cap", "unknown", "flag value", "missing value"])
def test_bad_command_lines_are_usage_errors(args, message):
    result = subprocess.run([str(SERVER), *args], capture_output=True, timeout=30, check=False)
    assert result.returncode == 2
    assert message in result.stderr.decode()
    assert "Try 'kelm-server --help'" in result.stderr.decode()


@pytest.mark.parametrize("setting, shown", [
    ({}, "GOMP_SPINCOUNT = '30000'"),
    ({"GOMP_SPINCOUNT": "123"}, "GOMP_SPINCOUNT = '123'"),
    ({"OMP_WAIT_POLICY": "active"}, "OMP_WAIT_POLICY = 'ACTIVE'"),
], ids=["default", "spin of the user's", "wait policy of the user's"])
def test_the_server_starts_openmp_with_a_short_spin_unless_told_otherwise(setting, shown):
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("GOMP_SPINCOUNT", "OMP_WAIT_POLICY")}
    environment.update(setting, OMP_DISPLAY_ENV="verbose")  # libgomp prints its settings
    result = subprocess.run([str(SERVER), "--version"], env=environment, capture_output=True,
                            timeout=60, check=False)
    assert result.returncode == 0
    printed = result.stderr.decode()
    assert printed.count("OPENMP DISPLAY ENVIRONMENT BEGIN") == 1, printed
    assert shown in printed, printed


def test_a_model_that_cannot_be_read_ends_the_server_with_the_cause(demo_model):
    # The load fails at once: the server must still stop (exit 1), saying why.
    result = subprocess.run([str(SERVER), "-m", "/nonexistent.kelm", "--vocab", demo_model[1],
                             "--port", "0"], capture_output=True, timeout=60, check=False)
    assert result.returncode == 1
    assert ("loading failed: Failed to load manifest (/nonexistent.kelm: No such file or "
            "directory)") in result.stderr.decode()
    assert result.stderr.decode().count("Failed to load manifest") == 1, result.stderr


def test_help_lists_the_options():
    result = subprocess.run([str(SERVER), "--help"], capture_output=True, timeout=30, check=True)
    for option in ("--voices DIR", "--workers N", "--queue N", "--api-key-file", "--max-audio-seconds"):
        assert option in result.stdout.decode()


def test_voices_of_the_folder_are_registered_and_saved(server, voices_dir):
    assert (voices_dir / "alice.kelmvoice").is_file()
    status, _, body = request(server.port, "GET", "/v1/voices")
    assert status == 200
    assert json.loads(body)["data"] == [
        {"name": "alice", "object": "voice", "source": "alice.wav", "duration": 3.0}]
    assert "voice alice computed from alice.wav, saved as alice.kelmvoice" in server.log()


def test_models_health_and_metrics(server):
    status, _, body = request(server.port, "GET", "/v1/models")
    models = json.loads(body)
    assert status == 200 and models["object"] == "list"
    assert [m["id"] for m in models["data"]] == ["demo-model"]
    assert request(server.port, "GET", "/health")[:1] == (200,)

    status, _, _ = say(server, 1)
    assert status == 200
    # A streamed answer is counted once its last chunk is sent: the client may ask first.
    counted = 'kelm_http_requests_total{route="/v1/audio/speech",status="200"}'
    assert wait_until(lambda: counted in request(server.port, "GET", "/metrics")[2].decode(), 10)
    status, headers, body = request(server.port, "GET", "/metrics")
    text = body.decode()
    assert status == 200 and headers["Content-Type"].startswith("text/plain")
    assert 'kelm_http_requests_total{route="/health",status="200"}' in text
    assert metric(server.port, "kelm_audio_seconds_total") > 0.5
    assert metric(server.port, "kelm_synthesis_seconds_total") > 0
    assert metric(server.port, "kelm_queue_length") == 0
    assert metric(server.port, "kelm_time_to_first_byte_seconds_count") >= 1
    assert 'kelm_time_to_first_byte_seconds_bucket{le="+Inf"}' in text
    # One line per request, without bodies.
    assert "POST /v1/audio/speech 200 " in server.log()
    assert TEXT not in server.log()


def bad(body, status, param=None, words=""):
    return body, status, param, words


LONG = "a" * (MAX_INPUT_CHARS + 1)


@pytest.mark.parametrize("body, status, param, words", [
    bad(b'{"input": "Hi", "voice": "ali', 400, None, "not valid JSON"),
    bad(b'[1, 2]', 400, None, "JSON object"),
    bad(b'{"voice": "alice"}', 400, "input", "required"),
    bad(b'{"input": 5, "voice": "alice"}', 400, "input", "string"),
    bad(b'{"input": "", "voice": "alice"}', 400, "input", "empty"),
    bad(b'{"input": "  \\n ", "voice": "alice"}', 400, "input", "empty"),
    bad(json.dumps({"input": LONG, "voice": "alice"}).encode(), 400, "input", "at most 4096"),
    bad(b'{"input": "caf\xc3", "voice": "alice"}', 400, None, "UTF-8"),
    bad(b'{"input": "Hi", "voice": "alice", "speed": NaN}', 400, None, "not valid JSON"),
    bad(b'{"input": "Hi", "voice": "alice", "speed": 9E888888}', 400, None, "not valid JSON"),
    bad(b'{"input": "Hi", "voice": "alice", "speed": 0}', 400, "speed", "0.25 to 4.0"),
    bad(b'{"input": "Hi", "voice": "alice", "speed": 5}', 400, "speed", "0.25 to 4.0"),
    bad(b'{"input": "Hi", "voice": "alice", "speed": "fast"}', 400, "speed", "number"),
    bad(b'{"input": "Hi", "voice": "alice", "seed": -1}', 400, "seed", "whole number"),
    bad(b'{"input": "Hi", "voice": "alice", "seed": 1.5}', 400, "seed", "whole number"),
    bad(b'{"input": "Hi", "voice": "alice", "seed": 18446744073709551616}', 400, "seed", "whole"),
    bad(b'{"input": "Hi", "voice": "bob"}', 404, "voice", "no voice named 'bob'"),
    bad(b'{"input": "Hi", "voice": "../alice"}', 404, "voice", "no voice"),
    bad(b'{"input": "Hi", "voice": 7}', 400, "voice", "voice name"),
    bad(b'{"input": "Hi"}', 400, "voice", "required"),
    bad(b'{"input": "Hi", "voice": "alice", "response_format": "ogg"}', 400, "response_format",
        "'ogg' is not supported; supported: mp3, opus, aac, flac, wav, pcm"),
    bad(b'{"input": "Hi", "voice": "alice", "response_format": "MP3"}', 400, "response_format",
        "supported: mp3, opus, aac, flac, wav, pcm"),
    bad(b'{"input": "Hi", "voice": "alice", "stream_format": "video"}', 400, "stream_format", ""),
    bad(b'{"input": "Hi", "voice": "alice", "stream": "yes"}', 400, "stream", ""),
    bad(b'{"input": "Hi", "voice": "alice", "language": "xx"}', 400, "language", "unknown language"),
    bad(b'{"input": "Hi", "voice": "alice", "model": 3}', 400, "model", "string"),
    bad(json.dumps({"input": "Hi", "voice": "alice", "pad": "x" * 70000}).encode(), 413, None,
        "exceeds 65536 bytes"),
], ids=["truncated", "array", "no input", "input type", "empty", "white space", "5000 chars",
        "bad UTF-8", "speed NaN", "speed overflow", "speed 0", "speed 5", "speed type", "seed negative",
        "seed fraction", "seed 2^64", "unknown voice", "voice path", "voice type", "no voice",
        "format ogg", "format case", "stream format", "stream type", "language", "model type", "oversized"])
def test_bad_speech_requests_get_openai_errors(server, body, status, param, words):
    got, headers, answer = request(server.port, "POST", "/v1/audio/speech", body,
                                   {"Content-Type": "application/json"})
    assert got == status, answer
    assert headers["Content-Type"] == "application/json"
    error = json.loads(answer)["error"]
    assert set(error) == {"message", "type", "param", "code"}
    assert error["param"] == param
    assert words in error["message"]
    assert error["type"] == "invalid_request_error"


def test_input_length_counts_characters_not_bytes(server):
    # 3000 two-byte characters pass the 4096-character limit (and fail on the voice next) ...
    status, _, body = speech(server.port, input="é" * 3000, voice="nobody")
    assert (status, json.loads(body)["error"]["param"]) == (404, "voice")
    # ... 4097 of them do not.
    status, _, body = speech(server.port, input="é" * 4097, voice="alice")
    assert (status, json.loads(body)["error"]["code"]) == (400, "input_too_long")


@pytest.mark.parametrize("method, path, status, allow", [
    ("GET", "/v1/audio/speech", 405, "POST"),
    ("PUT", "/v1/voices", 405, "GET, POST"),
    ("GET", "/v1/voices/alice", 405, "DELETE"),
    ("GET", "/v1/nothing", 404, None),
])
def test_unknown_routes_and_wrong_methods(server, method, path, status, allow):
    got, headers, body = request(server.port, method, path)
    assert got == status
    assert headers.get("Allow") == allow
    assert json.loads(body)["error"]["code"] in ("method_not_allowed", "not_found")


def test_a_stream_starts_early_and_is_a_whole_wav(server):
    connection = connect(server.port)
    started = time.monotonic()
    connection.request("POST", "/v1/audio/speech",
                       json.dumps({"input": TEXT, "voice": "alice", "seed": 11, "response_format": "wav"}),
                       {"Content-Type": "application/json"})
    response = connection.getresponse()
    assert response.status == 200
    assert response.getheader("Transfer-Encoding") == "chunked"
    assert response.getheader("Content-Type") == "audio/wav"
    first = response.read(HEADER_BYTES + 2)
    first_seconds = time.monotonic() - started
    streamed = first + response.read()
    total_seconds = time.monotonic() - started
    connection.close()

    assert streamed[4:8] == b"\xff\xff\xff\xff" and streamed[40:44] == b"\xff\xff\xff\xff"
    # A server that held the answer back would send its first bytes with its last.
    assert first_seconds < 0.85 * total_seconds, (first_seconds, total_seconds)
    with wave.open(io.BytesIO(streamed)) as w:
        frames = w.readframes(1 << 30)
    assert len(frames) == len(streamed) - HEADER_BYTES

    # The same request whole: a WAV with its exact length and the same samples.
    status, headers, whole = say(server, 11, stream=False, response_format="wav")
    assert status == 200 and int(headers["Content-Length"]) == len(whole)
    with wave.open(io.BytesIO(whole)) as w:
        assert w.getnframes() == len(frames) // 2
    assert pcm_of_wav(whole) == frames
    assert len(frames) // 2 <= (MAX_AUDIO_SECONDS + 0.2) * SAMPLE_RATE


def test_pcm_and_events_carry_the_same_samples(server):
    status, headers, pcm = say(server, 12, response_format="pcm")
    assert status == 200 and headers["Content-Type"] == "audio/pcm"
    assert len(pcm) > 0 and len(pcm) % 2 == 0

    status, headers, body = say(server, 12, response_format="pcm", stream_format="sse",
                                voice={"id": "alice"}, unknown_field=1)
    assert status == 200 and headers["Content-Type"] == "text/event-stream"
    events = [json.loads(block[len("data: "):]) for block in body.decode().split("\n\n") if block]
    deltas, done = events[:-1], events[-1]
    assert deltas and all(e["type"] == "speech.audio.delta" for e in deltas)
    assert b"".join(base64.b64decode(e["audio"]) for e in deltas) == pcm
    assert done["type"] == "speech.audio.done"
    assert done["usage"]["output_samples"] == len(pcm) // 2
    assert done["usage"]["input_characters"] == len(TEXT)


def test_rate_changes_the_length(server):
    _, _, normal = say(server, 13, response_format="pcm", stream=False)
    _, _, fast = say(server, 13, response_format="pcm", stream=False, speed=2.0)
    assert abs(len(fast) / len(normal) - 0.5) < 0.05


def test_more_clients_than_workers_and_queue_batched(server):
    clients = 6
    barrier = threading.Barrier(clients)
    results = [None] * clients

    def client(i):
        barrier.wait()
        results[i] = say(server, 100 + i, response_format="pcm", stream=False)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    batch_started = time.monotonic()
    for t in threads:
        t.start()
    # The workers' requests generate in one batch; health and lists answer meanwhile.
    assert wait_until(lambda: metric(server.port, "kelm_decoder_batch_rows") == WORKERS, 60)
    started = time.monotonic()
    assert request(server.port, "GET", "/health")[0] == 200
    assert request(server.port, "GET", "/v1/voices")[0] == 200
    assert time.monotonic() - started < 1.0
    for t in threads:
        t.join(timeout=120)
    batch_seconds = time.monotonic() - batch_started

    statuses = [r[0] for r in results]
    assert set(statuses) <= {200, 429}
    assert statuses.count(200) >= WORKERS + QUEUE and statuses.count(429) >= 1
    for status, headers, body in results:
        if status == 429:
            # The work ahead (the queue, and the running request) at the pace of
            # earlier requests: more than one second, and of the batch's order
            # (the earlier requests include the server's first, slower one).
            assert 2 <= int(headers["Retry-After"]) <= 4 * batch_seconds, headers
            assert json.loads(body)["error"]["type"] == "rate_limit_error"
    # Each answer is its own: the same seed alone gives the same bytes.
    for i, (status, _, body) in enumerate(results):
        if status == 200:
            assert say(server, 100 + i, response_format="pcm", stream=False)[2] == body


def open_speech(port, seed):
    connection = connect(port)
    connection.request("POST", "/v1/audio/speech",
                       json.dumps({"input": TEXT, "voice": "alice", "seed": seed}),
                       {"Content-Type": "application/json"})
    return connection


def leave(connection):
    connection.sock.close()
    connection.close()


def client_departures(server):
    """Log lines and the metric of clients that left before their answer was complete."""
    body = request(server.port, "GET", "/metrics")[2].decode()
    counted = re.search(r'^kelm_http_requests_total\{route="/v1/audio/speech",status="499"\} (\d+)',
                        body, re.MULTILINE)
    return (server.log().count("POST /v1/audio/speech 499 "),
            server.log().count(" (client closed request)\n"), int(counted.group(1)) if counted else 0)


def test_a_client_that_leaves_frees_the_worker(server):
    departed = client_departures(server)
    started = time.monotonic()
    assert say(server, 14, stream=False)[0] == 200
    full_seconds = time.monotonic() - started

    speaking = [open_speech(server.port, 14 + i) for i in range(WORKERS)]
    assert wait_until(lambda: metric(server.port, "kelm_running_syntheses") == WORKERS, full_seconds)
    queued = open_speech(server.port, 14 + WORKERS)  # waits for a worker
    assert wait_until(lambda: metric(server.port, "kelm_queue_length") == 1, full_seconds)
    leave(queued)
    left = time.monotonic()
    for connection in speaking:
        leave(connection)
    assert wait_until(lambda: metric(server.port, "kelm_running_syntheses") == 0, full_seconds)
    assert time.monotonic() - left < 0.8 * full_seconds

    # All are logged and counted as clients that left, not as 200 or 503.
    expected = tuple(n + WORKERS + 1 for n in departed)
    assert wait_until(lambda: client_departures(server) == expected, 10), server.log()


def test_an_oversized_body_leaves_the_connection_usable(server):
    connection = connect(server.port)
    connection.request("POST", "/v1/audio/speech",
                       json.dumps({"input": "x" * 70000, "voice": "alice"}),
                       {"Content-Type": "application/json"})
    response = connection.getresponse()
    assert response.status == 413
    response.read()
    connection.request("GET", "/health")
    assert connection.getresponse().status == 200
    connection.close()
    assert " 414 " not in server.log()
    assert 'status="414"' not in request(server.port, "GET", "/metrics")[2].decode()


def test_voices_are_added_used_and_removed(server, voices_dir, tmp_path):
    wav = (voices_dir / "alice.wav").read_bytes()
    body, headers = multipart([("name", None, b"bob"), ("file", "bob.wav", wav)])
    status, _, answer = request(server.port, "POST", "/v1/voices", body, headers)
    assert status == 201, answer
    assert json.loads(answer) == {"name": "bob", "object": "voice", "source": "upload",
                                  "duration": 3.0}
    assert (voices_dir / "bob.kelmvoice").is_file()
    assert request(server.port, "POST", "/v1/voices", body, headers)[0] == 409
    names = [v["name"] for v in json.loads(request(server.port, "GET", "/v1/voices")[2])["data"]]
    assert names == ["alice", "bob"]
    # The uploaded voice speaks as alice does.
    as_alice = say(server, 16, stream=False, response_format="wav")[2]

    # Removed while a request speaks with it: that request still ends in full.
    connection = connect(server.port)
    connection.request("POST", "/v1/audio/speech",
                       json.dumps({"input": TEXT, "voice": "bob", "seed": 16, "response_format": "wav"}),
                       {"Content-Type": "application/json"})
    response = connection.getresponse()
    first = response.read(HEADER_BYTES)
    assert request(server.port, "DELETE", "/v1/voices/bob")[0] == 200
    streamed = first + response.read()
    connection.close()
    assert pcm_of_wav(streamed) == pcm_of_wav(as_alice)
    assert not (voices_dir / "bob.kelmvoice").exists()
    assert say(server, 16, voice="bob")[0] == 404
    assert request(server.port, "DELETE", "/v1/voices/bob")[0] == 404


@pytest.mark.parametrize("parts, status, words", [
    ([("name", None, b"../x"), ("file", "x.wav", b"RIFF")], 400, "voice name"),
    ([("name", None, b"a b"), ("file", "x.wav", b"RIFF")], 400, "voice name"),
    ([("name", None, b"n" * 65), ("file", "x.wav", b"RIFF")], 400, "voice name"),
    ([("name", None, b"junk"), ("file", "x.wav", b"RIFF" + os.urandom(60))], 400, "Failed to read"),
    ([("name", None, b"nofile")], 400, "multipart/form-data"),
], ids=["path", "space", "too long", "broken WAV", "no file"])
def test_bad_voice_uploads(server, voices_dir, parts, status, words):
    body, headers = multipart(parts)
    got, _, answer = request(server.port, "POST", "/v1/voices", body, headers)
    assert got == status
    assert words in json.loads(answer)["error"]["message"]
    assert sorted(p.name for p in voices_dir.iterdir()) == ["alice.kelmvoice", "alice.wav"]


def test_each_failure_of_the_library_is_logged_once(server, voices_dir):
    logged_before = len(server.log())
    # A recording the library cannot read: its reason ends the request's log line.
    body, headers = multipart([("name", None, b"noise"), ("file", "noise.wav", b"RIFF" + bytes(60))])
    status, _, answer = request(server.port, "POST", "/v1/voices", body, headers)
    reason = json.loads(answer)["error"]["message"]
    assert status == 400 and reason.startswith("Failed to read the uploaded file: "), reason
    # A voice file of the folder that cannot be used: said once, however often it is named.
    broken = voices_dir / "broken.kelmvoice"
    broken.write_bytes(b"not a voice file")
    try:
        assert [say(server, 1, voice="broken")[0] for _ in range(2)] == [404, 404]
    finally:
        broken.unlink()
    log = server.log()[logged_before:]
    assert log.count(reason) == 1, log
    assert re.search(r"POST /v1/voices 400 .* s: " + re.escape(reason) + "\n", log), log
    assert log.count(f"Failed to read voice file {broken}") == 1, log
    assert f"kelm-server: cannot use broken.kelmvoice: Failed to read voice file {broken}" in log
    assert "[kelm] ERROR" not in log


def test_malformed_multipart_and_json_uploads_are_refused(server):
    body = b"--nope\r\nContent-Disposition: form-data\r\n\r\nbroken"
    status, _, answer = request(server.port, "POST", "/v1/voices", body,
                                {"Content-Type": "multipart/form-data; boundary=other"})
    assert status == 400 and "error" in json.loads(answer)
    status, _, _ = request(server.port, "POST", "/v1/voices", {"name": "x"})
    assert status == 400
    status, _, _ = request(server.port, "DELETE", "/v1/voices/..%2Fetc")
    assert status in (400, 404)


def test_authentication_and_shutdown_during_a_request(demo_model, voices_dir, tmp_path):
    archive, vocab = demo_model
    key = "sk-test-0123456789"
    key_file = api_key_file(tmp_path / "key", key, mode=0o644)
    process = ServerProcess(["-m", archive, "--vocab", vocab, "--voices", voices_dir,
                             "--api-key-file", key_file, "--max-audio-seconds", MAX_AUDIO_SECONDS],
                            tmp_path / "auth.log")
    try:
        assert process.health_statuses()[0] == 503  # answered while the model loads
        port = process.port
        good = {"Authorization": f"Bearer {key}"}
        for headers in ({}, {"Authorization": "Bearer sk-wrong-0123456789"},
                        {"Authorization": key}, {"Authorization": f"Basic {key}"}):
            status, answer_headers, body = request(port, "GET", "/v1/models", headers=headers)
            assert status == 401 and answer_headers["WWW-Authenticate"] == "Bearer"
            assert key not in body.decode()
        assert request(port, "GET", "/health")[0] == 200
        for scheme in ("Bearer", "bearer", "BEARER"):
            accepted = {"Authorization": f"{scheme} {key}"}
            assert request(port, "GET", "/v1/models", headers=accepted)[0] == 200, scheme
        assert speech(port, input=TEXT, voice="alice")[0] == 401

        # SIGTERM while a request streams: it ends in full, then the server exits 0.
        _, _, alone = speech(port, good, input=TEXT, voice="alice", seed=21, stream=False,
                             response_format="wav")
        connection = connect(port)
        connection.request("POST", "/v1/audio/speech",
                           json.dumps({"input": TEXT, "voice": "alice", "seed": 21,
                                       "response_format": "wav"}),
                           {"Content-Type": "application/json", **good})
        response = connection.getresponse()
        first = response.read(HEADER_BYTES)
        process.process.send_signal(signal.SIGTERM)
        time.sleep(0.1)
        status, _, _ = speech(port, good, input=TEXT, voice="alice")
        assert status == 503
        streamed = first + response.read()
        connection.close()
        assert pcm_of_wav(streamed) == pcm_of_wav(alone)
        assert process.process.wait(timeout=30) == 0
        log = process.log()
        assert "received SIGTERM" in log and "stopped" in log
        assert "readable by other users" in log
        assert key not in log
    finally:
        process.stop()
