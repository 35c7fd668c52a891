"""kelm-server's formats as clients receive them: each decodes (ffmpeg) to the
right rate, channels and length, streamed and whole, and close to the pcm output
of the same seed; the default is mp3 (also for the OpenAI SDK); events carry the
chosen format; voices come from recordings in many formats."""
import base64
import json
import subprocess

import numpy
import pytest

from audio_decoding import band_energies, best_lag, decode, probe, snr_db
from conftest import TEXT, write_voice
from node_packages import BROWSER_TESTS, node_packages_ready
from server_support import multipart, request, running_server, speech

SEED = 9
# Each answer stops at about this much audio: enough frames of every codec to
# compare with pcm, and a few seconds a request on 2 cores.
MAX_AUDIO_SECONDS = 0.5
SDK_SCRIPT = BROWSER_TESTS / "openai_speech.mjs"

# name: media type, codec, decoded rate, samples of one frame at 24 kHz, and
# how close the decoded speech must come to the pcm output: exact for the
# lossless ones; for lossy ones the signal-to-noise ratio of band energies
# (phase-blind: Opus's noise filling at 32 kbit/s keeps the spectrum of this
# noise-like demo speech, not its waveform).
FORMATS = {
    "mp3": ("audio/mpeg", "mp3", 24000, 1152, 6.0),
    "opus": ("audio/ogg", "opus", 48000, 480, 1.0),
    "aac": ("audio/aac", "aac", 24000, 1024, 12.0),
    "flac": ("audio/flac", "flac", 24000, 0, None),
    "wav": ("audio/wav", "pcm_s16le", 24000, 0, None),
}


@pytest.fixture(scope="module")
def voices_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("voices")
    write_voice(folder / "alice.wav")
    return folder


@pytest.fixture(scope="module")
def server(demo_model, voices_dir, tmp_path_factory):
    archive, vocab = demo_model
    with running_server(["-m", archive, "--vocab", vocab, "--voices", voices_dir,
                         "--max-audio-seconds", MAX_AUDIO_SECONDS],
                        tmp_path_factory.mktemp("server") / "server.log") as process:
        yield process


def say(server, **fields):
    status, headers, body = speech(server.port, input=TEXT, voice="alice", seed=SEED, **fields)
    assert status == 200, body[:300]
    return headers, body


@pytest.fixture(scope="module")
def pcm(server):
    _, body = say(server, response_format="pcm", stream=False)
    return numpy.frombuffer(body, "<i2").astype(numpy.float64)


@pytest.mark.parametrize("name", FORMATS)
def test_each_format_decodes_close_to_pcm_streamed_and_whole(server, pcm, name):
    content_type, codec, rate, frame, bound = FORMATS[name]
    headers, streamed = say(server, response_format=name)
    assert headers["Content-Type"] == content_type and headers["Transfer-Encoding"] == "chunked"
    whole_headers, whole = say(server, response_format=name, stream=False)
    assert int(whole_headers["Content-Length"]) == len(whole)
    for data in (streamed, whole):
        assert probe(data) == (codec, rate, 1)
    decoded = decode(streamed)
    assert numpy.array_equal(decode(whole), decoded)
    if bound is None:
        assert numpy.array_equal(decoded, pcm)
        return
    lag = best_lag(decoded, pcm)
    assert abs(len(decoded) - lag - len(pcm)) <= frame, (len(decoded), lag, len(pcm))
    aligned = decoded[lag:lag + len(pcm)]
    assert snr_db(band_energies(pcm), band_energies(aligned)) > bound


def test_the_default_is_mp3_and_events_carry_the_chosen_format(server, pcm):
    headers, body = say(server)
    assert headers["Content-Type"] == "audio/mpeg"
    assert probe(body)[0] == "mp3"
    headers, body = say(server, response_format="flac", stream_format="sse")
    assert headers["Content-Type"] == "text/event-stream"
    events = [json.loads(block[len("data: "):]) for block in body.decode().split("\n\n") if block]
    audio = b"".join(base64.b64decode(e["audio"]) for e in events[:-1])
    assert events[-1]["type"] == "speech.audio.done"
    assert numpy.array_equal(decode(audio), pcm)


def test_the_openai_sdk_without_a_format_gets_mp3(server, tmp_path):
    if not node_packages_ready():
        pytest.skip("node or npm is not installed (scripts/install-deps.sh)")
    out = tmp_path / "speech.mp3"
    result = subprocess.run(["node", str(SDK_SCRIPT), f"http://127.0.0.1:{server.port}/v1", str(out)],
                            capture_output=True, timeout=300, check=False)
    assert result.returncode == 0, result.stderr.decode()
    assert probe(out.read_bytes()) == ("mp3", 24000, 1)


# ffmpeg's arguments that turn the 16-bit mono reference into each upload.
RECORDINGS = {
    "s24.wav": ["-c:a", "pcm_s24le"],
    "s32-stereo.wav": ["-c:a", "pcm_s32le", "-ac", "2"],
    "f32-48k.wav": ["-c:a", "pcm_f32le", "-ar", "48000"],
    "stereo-44k.flac": ["-ac", "2", "-ar", "44100"],
    "voice.mp3": ["-c:a", "libmp3lame"],
    "voice.opus": ["-c:a", "libopus"],
    "voice.m4a": ["-c:a", "aac"],
}


@pytest.mark.parametrize("file_name", RECORDINGS)
def test_voices_from_recordings_in_other_formats(server, voices_dir, tmp_path, file_name):
    recording = tmp_path / file_name
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(voices_dir / "alice.wav"),
                    *RECORDINGS[file_name], str(recording)], check=True, timeout=60)
    name = "v" + str(abs(hash(file_name)))[:8]
    body, headers = multipart([("name", None, name.encode()), ("file", file_name,
                                                                 recording.read_bytes())])
    status, _, answer = request(server.port, "POST", "/v1/voices", body, headers)
    assert status == 201, answer
    assert json.loads(answer)["duration"] == pytest.approx(3.0, abs=0.06)
    assert request(server.port, "DELETE", f"/v1/voices/{name}")[0] == 200
