"""kelm-server against clients that misbehave and a disk that fails: hundreds of
idle connections, requests arriving byte by byte, a client reading its stream
slowly, the archive replaced while serving, uploads that cannot be stored."""
import json
import os
import resource
import socket
import threading
import time

import pytest

from conftest import TEXT, write_voice
from server_support import connect, multipart, request, running_server, speech

KEEP_ALIVE_SECONDS = 2
REQUEST_SECONDS = 2
MAX_CONNECTIONS = 256
IDLE_CONNECTIONS = 200
HEALTH_SECONDS = 0.1
# A few codes per request: the tests are about connections, not speech.
MAX_AUDIO_SECONDS = 0.2
DRIP_SECONDS = 0.2  # one byte this often: never silent long enough for the read timeout


@pytest.fixture(scope="module")
def model_link(demo_model, tmp_path_factory):
    """The archive through a path of the test's own, so that it can be replaced."""
    link = tmp_path_factory.mktemp("model") / "model.kelm"
    link.symlink_to(demo_model[0])
    return link


@pytest.fixture(scope="module")
def server(demo_model, model_link, tmp_path_factory):
    voices = tmp_path_factory.mktemp("voices")
    write_voice(voices / "alice.wav")
    with running_server(["-m", model_link, "--vocab", demo_model[1], "--voices", voices,
                         "--workers", 1, "--queue", 2, "--max-audio-seconds", MAX_AUDIO_SECONDS,
                         "--keep-alive", KEEP_ALIVE_SECONDS, "--request-timeout", REQUEST_SECONDS,
                         "--max-connections", MAX_CONNECTIONS],
                        tmp_path_factory.mktemp("server") / "server.log") as process:
        yield process


def say(server, seed):
    return speech(server.port, input=TEXT, voice="alice", seed=seed, stream=False,
                  response_format="pcm")


def health_latencies(port, polls=40):
    latencies = []
    for _ in range(polls):
        start = time.monotonic()
        assert request(port, "GET", "/health")[0] == 200
        latencies.append(time.monotonic() - start)
        time.sleep(0.01)
    return sorted(latencies)


def closed_by_server(sock, within):
    sock.settimeout(within)
    try:
        while sock.recv(65536):
            pass
        return True
    except (socket.timeout, ConnectionResetError):
        return False


def test_idle_connections_hold_back_neither_health_nor_speech(server):
    idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(IDLE_CONNECTIONS)]
    try:
        # Half of them have been answered once and stay open (keep-alive).
        for sock in idle[::2]:
            sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            assert sock.recv(4096).startswith(b"HTTP/1.1 200")
        latencies = health_latencies(server.port)
        assert latencies[int(0.95 * len(latencies))] < HEALTH_SECONDS, latencies
        status, _, audio = say(server, 1)
        assert status == 200 and len(audio) > 0
        # Every idle connection is closed by the server within the keep-alive time.
        assert all(closed_by_server(sock, KEEP_ALIVE_SECONDS + 3) for sock in idle)
    finally:
        for sock in idle:
            sock.close()


DRIPS = [
    # (what arrives slowly, its start, the byte that keeps it coming, answer)
    ("request line", b"POST /v1/audio/speech?", b"a", None),
    ("headers", b"POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nX-Slow: ", b"a", 408),
    ("body", b"POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             b"Content-Length: 1000\r\n\r\n{\"input\": ", b" ", 408),
]


def drip(port, start, filler, outcome):
    sock = socket.create_connection(("127.0.0.1", port))
    began = time.monotonic()
    sock.setblocking(False)
    answer = b""
    try:
        for byte in (start[i:i + 1] for i in range(len(start))):
            sock.sendall(byte)
        while time.monotonic() - began < REQUEST_SECONDS + 5:
            time.sleep(DRIP_SECONDS)
            try:
                chunk = sock.recv(4096)
            except BlockingIOError:
                sock.sendall(filler)
                continue
            answer += chunk
            if not chunk or b"\r\n\r\n{" in answer:
                break
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        sock.close()
    outcome.update(seconds=time.monotonic() - began, answer=answer)


def test_requests_arriving_byte_by_byte_time_out(server):
    outcomes = [{} for _ in DRIPS]
    threads = [threading.Thread(target=drip, args=(server.port, start, filler, outcome))
               for (_, start, filler, _), outcome in zip(DRIPS, outcomes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (what, _, _, status), outcome in zip(DRIPS, outcomes):
        assert REQUEST_SECONDS - 0.5 < outcome["seconds"] < REQUEST_SECONDS + 2, (what, outcome)
        if status is None:
            assert outcome["answer"] == b"", what
        else:
            head, _, body = outcome["answer"].partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 408"), (what, outcome)
            assert json.loads(body)["error"]["code"] == "request_timeout"
    assert request(server.port, "GET", "/health")[0] == 200


def test_a_flood_of_headers_is_cut_off(server):
    sock = socket.create_connection(("127.0.0.1", server.port))
    line = b"X-Flood: " + b"a" * 8000 + b"\r\n"
    try:
        sock.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        for _ in range(100):  # 800 KB unless cut off
            sock.sendall(line)
    except (BrokenPipeError, ConnectionResetError):
        pass
    sock.settimeout(10)
    answer = b""
    while chunk := sock.recv(4096):  # the server closes once it has answered
        answer += chunk
    sock.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 431"), head
    assert json.loads(body)["error"]["code"] == "headers_too_large"


def test_a_body_refused_unread_ends_its_connection(server):
    # Refused from its Content-Length, the body is never read: were the
    # connection kept, it would be parsed as the next request.
    body = json.dumps({"input": "Hi", "voice": "alice", "pad": "x" * 70000}).encode()
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.sendall(b"POST /v1/audio/speech HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 + f"Content-Length: {len(body)}\r\n\r\n".encode() + body
                 + b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    sock.settimeout(10)
    answer = b""
    while chunk := sock.recv(65536):
        answer += chunk
    sock.close()
    assert answer.startswith(b"HTTP/1.1 413") and b"Connection: close" in answer, answer[:300]
    assert answer.count(b"HTTP/1.1 ") == 1, answer


def test_a_slow_reader_holds_back_only_itself(server):
    connection = connect(server.port)
    connection.connect()
    connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    connection.request("POST", "/v1/audio/speech", json.dumps({"input": TEXT, "voice": "alice"}),
                       {"Content-Type": "application/json"})
    response = connection.getresponse()
    assert response.status == 200
    try:
        response.read(512)
        status, _, audio = say(server, 2)
        assert status == 200 and len(audio) > 0
        assert health_latencies(server.port, polls=10)[-1] < 1.0
        response.read(512)
    finally:
        connection.close()


def test_the_archive_replaced_while_serving(server, model_link, tmp_path):
    before = say(server, 3)
    assert before[0] == 200
    streamed = {}

    def stream():
        status, _, body = speech(server.port, input=TEXT, voice="alice", seed=4)
        streamed.update(status=status, body=body)

    reader = threading.Thread(target=stream)
    reader.start()
    replacement = tmp_path / "new.kelm"
    replacement.write_bytes(b"not an archive")
    os.replace(replacement, model_link)
    reader.join()
    assert streamed["status"] == 200 and len(streamed["body"]) > 44
    after = say(server, 3)
    assert (after[0], after[2]) == (before[0], before[2])  # the same weights, still mapped


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


FILE_SIZE_LIMIT = 64 * 1024


@pytest.fixture(scope="module")
def limited_server(demo_model, tmp_path_factory):
    """A server whose files may not grow beyond 64 KiB, with an empty voices folder."""
    voices = tmp_path_factory.mktemp("limited-voices")
    with running_server(["-m", demo_model[0], "--vocab", demo_model[1], "--voices", voices],
                        tmp_path_factory.mktemp("limited") / "server.log", limit_file_size) as process:
        yield process, voices


@pytest.mark.parametrize("case, status, code", [
    ("file too large for the limit", 507, "insufficient_storage"),
    ("read-only folder", 500, "storage_failed"),
])
def test_an_upload_that_cannot_be_stored_leaves_nothing(limited_server, tmp_path, case, status,
                                                        code):
    server, voices = limited_server
    seconds = 3.0
    if case == "read-only folder":
        if os.geteuid() == 0:
            pytest.skip("permissions do not stop root from writing")
        seconds = 0.5  # small enough for the file size limit
        voices.chmod(0o555)
    write_voice(tmp_path / "bob.wav", seconds=seconds)
    body, headers = multipart([("name", None, b"bob"), ("file", "bob.wav",
                                                        (tmp_path / "bob.wav").read_bytes())])
    try:
        got, _, answer = request(server.port, "POST", "/v1/voices", body, headers)
    finally:
        voices.chmod(0o755)
    assert got == status, answer
    error = json.loads(answer)["error"]
    assert (error["code"], error["type"]) == (code, "server_error")
    assert str(voices) not in error["message"]
    assert os.listdir(voices) == []
    assert json.loads(request(server.port, "GET", "/v1/voices")[2])["data"] == []
    assert request(server.port, "GET", "/health")[0] == 200
