"""Servers side by side: a taken port is refused unless shared on purpose, and
servers on one voices folder see the same voices at every request. The second
one also serves OpenAI clients' voice names and browser pages."""
import json
import re
import subprocess

import pytest

from conftest import TEXT, write_voice
from server_support import SERVER, ServerProcess, multipart, request, speech

MAX_AUDIO_SECONDS = "0.5"
ORIGIN = "https://app.example"
# The second server's options beside the common ones.
SECOND = ["--default-voice", "alice", "--cors-origin", ORIGIN]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    voices = tmp_path_factory.mktemp("shared-voices")
    write_voice(voices / "alice.wav")
    return voices


@pytest.fixture(scope="module")
def two_servers(demo_model, folder, tmp_path_factory):
    archive, vocab = demo_model
    logs = tmp_path_factory.mktemp("shared-logs")
    servers = []
    try:
        for name, extra in (("first", []), ("second", SECOND)):
            servers.append(ServerProcess(["-m", archive, "--vocab", vocab, "--voices", folder,
                                          "--max-audio-seconds", MAX_AUDIO_SECONDS, "--reuse-port",
                                          *extra],
                                         logs / f"{name}.log"))
            servers[-1].health_statuses()
        yield servers
    finally:
        for server in servers:
            server.stop()


def names(server):
    _, _, body = request(server.port, "GET", "/v1/voices")
    return {v["name"]: v["duration"] for v in json.loads(body)["data"]}


def upload(server, name, wav):
    body, headers = multipart([("name", None, name.encode()), ("file", f"{name}.wav", wav)])
    return request(server.port, "POST", "/v1/voices", body, headers)[0]


def speaks(server, voice):
    return speech(server.port, input=TEXT, voice=voice, seed=3, stream=False,
                  response_format="pcm")[0]


def test_a_taken_port_is_refused_unless_shared(demo_model, two_servers, tmp_path):
    archive, vocab = demo_model
    port = two_servers[0].port
    command = [str(SERVER), "-m", archive, "--vocab", vocab, "--port", str(port)]
    refused = subprocess.run(command, capture_output=True, timeout=60, check=False)
    assert refused.returncode == 1
    assert f"port {port} is in use" in refused.stderr.decode()
    shared = ServerProcess([*command[1:], "--reuse-port"], tmp_path / "shared.log")
    try:
        assert re.search(rf"listening on http://127.0.0.1:{port}\b", shared.log())
    finally:
        shared.stop()


def test_servers_on_one_folder_agree_on_its_voices(two_servers, folder, tmp_path):
    first, second = two_servers
    wav = (folder / "alice.wav").read_bytes()
    assert upload(first, "bob", wav) == 201
    assert names(second) == {"alice": 3.0, "bob": 3.0}
    assert upload(second, "bob", wav) == 409

    assert request(second.port, "DELETE", "/v1/voices/bob")[0] == 200
    assert "bob" not in names(first)
    assert speaks(first, "bob") == 404
    assert request(first.port, "DELETE", "/v1/voices/bob")[0] == 404

    # Stored again under the same name with another recording: the new one counts.
    shorter = write_voice(tmp_path / "shorter.wav", seconds=2.5)
    assert upload(second, "bob", open(shorter, "rb").read()) == 201
    assert names(first)["bob"] == 2.5
    assert speaks(first, "bob") == 200
    assert sorted(p.name for p in folder.iterdir()) == ["alice.kelmvoice", "alice.wav",
                                                        "bob.kelmvoice"]


def test_openai_clients_and_browser_pages(two_servers, tmp_path):
    plain, compatible = two_servers
    # models.retrieve
    status, _, body = request(plain.port, "GET", "/v1/models/demo-model")
    assert status == 200 and json.loads(body)["id"] == "demo-model"
    assert request(plain.port, "GET", "/v1/models/tts-1")[0] == 404

    # OpenAI's voice names fall back to --default-voice, with a log line; other names do not.
    assert speaks(plain, "nova") == 404
    assert speaks(compatible, "nova") == 200
    assert "voice 'nova' is not registered: speaking with 'alice'" in compatible.log()
    assert speaks(compatible, "nobody") == 404

    # CORS only with --cors-origin: the header on answers, preflights without a key.
    status, headers, _ = request(compatible.port, "OPTIONS", "/v1/audio/speech",
                                 headers={"Origin": ORIGIN,
                                          "Access-Control-Request-Method": "POST"})
    assert status == 204
    assert headers["Access-Control-Allow-Origin"] == ORIGIN
    assert headers["Access-Control-Allow-Methods"] == "POST"
    assert "Authorization" in headers["Access-Control-Allow-Headers"]
    _, headers, _ = request(compatible.port, "GET", "/v1/voices", headers={"Origin": ORIGIN})
    assert headers["Access-Control-Allow-Origin"] == ORIGIN
    status, headers, _ = request(plain.port, "OPTIONS", "/v1/audio/speech")
    assert status == 405 and "Access-Control-Allow-Origin" not in headers

    # A short reference is stored, and the answer says why it may sound poor.
    short = open(write_voice(tmp_path / "short.wav", seconds=1.0), "rb").read()
    body, headers = multipart([("name", None, b"brief"), ("file", "short.wav", short)])
    status, _, answer = request(plain.port, "POST", "/v1/voices", body, headers)
    assert status == 201
    assert json.loads(answer)["warnings"] == [
        "reference the uploaded file is 1.00 s long; 2 s or more give a better voice"]
    assert request(plain.port, "DELETE", "/v1/voices/brief")[0] == 200
