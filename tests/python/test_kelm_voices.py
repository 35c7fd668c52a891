"""Voices, seeds, streaming and argument checks of kelm.Model."""
import logging
import subprocess
import threading

import numpy
import pytest

import kelm
from audio_decoding import decode, probe
from conftest import FAST_SPEED, STREAM_SPEED, TEXT, write_voice


@pytest.fixture(scope="module")
def model(demo_model, library):
    with kelm.Model(*demo_model, library) as m:
        yield m


@pytest.fixture(scope="module")
def voice(model, reference_wav):
    with kelm.Voice.from_wav(reference_wav) as v:
        yield v


def test_a_saved_voice_speaks_as_its_wav(model, voice, reference_wav, tmp_path):
    path = tmp_path / "speaker.kelmvoice"
    voice.save(path)
    loaded = kelm.Voice.load(path)
    assert loaded.reference_seconds == pytest.approx(voice.reference_seconds)
    from_wav = model.tts(TEXT, reference_wav, speed=FAST_SPEED, seed=5)
    assert numpy.array_equal(model.tts(TEXT, voice, speed=FAST_SPEED, seed=5), from_wav)
    assert numpy.array_equal(model.tts(TEXT, loaded, speed=FAST_SPEED, seed=5), from_wav)
    loaded.close()
    with pytest.raises(kelm.KelmError, match="^Voice is closed$"):
        model.tts(TEXT, loaded)


def test_seeded_requests_on_two_threads_each_get_their_own_result(model, voice):
    alone = {s: model.tts(TEXT, voice, speed=FAST_SPEED, seed=s) for s in (1, 2)}
    together = {}
    threads = [threading.Thread(target=lambda s=s: together.__setitem__(
        s, model.tts(TEXT, voice, speed=FAST_SPEED, seed=s))) for s in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not numpy.array_equal(alone[1], alone[2])
    for s in (1, 2):
        assert numpy.array_equal(together[s], alone[s])


def test_stream_yields_chunks_of_the_whole_speech(model, voice):
    chunks = list(model.stream(TEXT, voice, speed=STREAM_SPEED, seed=3))
    assert len(chunks) >= 2
    assert all(c.dtype == numpy.float32 and c.ndim == 1 for c in chunks)
    streamed = numpy.concatenate(chunks)
    again = numpy.concatenate(list(model.stream(TEXT, voice, speed=STREAM_SPEED, seed=3)))
    assert numpy.array_equal(streamed, again)
    whole = model.tts(TEXT, voice, speed=STREAM_SPEED, seed=3)
    assert abs(streamed.size - whole.size) <= 256


def test_closing_a_stream_cancels_it_and_the_model_goes_on(model, voice):
    stream = model.stream(TEXT, voice, speed=1.0, seed=3)
    first = next(stream)
    stream.close()
    assert first.size > 0
    assert model.tts(TEXT, voice, speed=FAST_SPEED, seed=3).size > 0


@pytest.mark.parametrize("kwargs, error, message", [
    ({"text": 5}, TypeError, "text must be a str"),
    ({"text": "  \n"}, ValueError, "no text to speak"),
    ({"text": "Hi \udcff there"}, ValueError, "text is not valid UTF-8 at byte 3"),
    ({"voice_or_wav": 3}, TypeError, "voice_or_wav must be a kelm.Voice or the path"),
    ({"language": None}, TypeError, "language must be a str"),
    ({"speed": "fast"}, TypeError, "speed must be a number"),
    ({"rate": float("nan")}, ValueError, "rate must be finite"),
    ({"seed": 1.5}, TypeError, "seed must be an int"),
    ({"seed": -1}, ValueError, "seed must be from 0 to"),
    ({"rate": 9}, kelm.KelmError, r"^Invalid rate: 9 \(from 0.25 to 4\)$"),
    ({"language": "xx"}, kelm.KelmError, r'^Unknown language "xx" \(known: .*en'),
], ids=lambda v: str(v) if isinstance(v, dict) else "")
def test_bad_arguments_raise_with_the_reason(model, voice, kwargs, error, message):
    call = {"text": TEXT, "voice_or_wav": voice, "speed": FAST_SPEED, **kwargs}
    with pytest.raises(error, match=message):
        model.tts(**call)


def test_model_facts_and_the_log(model, reference_wav, caplog, tmp_path):
    assert model.sample_rate == 24000
    assert {"en", "zh-cn"} <= set(model.languages)
    with caplog.at_level(logging.DEBUG, logger="kelm"):
        with pytest.raises(kelm.KelmError, match="^Failed to read voice file "):
            kelm.Voice.load(reference_wav)
        kelm.Voice.from_wav(write_voice(tmp_path / "short.wav", seconds=1.0)).close()
    levels = {r.getMessage().split(":")[0]: r.levelno for r in caplog.records if r.name == "kelm"}
    # The error is the KelmError's text: logged below INFO, so that it is not printed twice.
    assert levels["[kelm] ERROR"] == logging.DEBUG
    assert levels["[kelm] WARN"] == logging.WARNING


def test_voices_from_any_format_and_files_in_the_format_of_their_extension(model, voice,
                                                                           reference_wav, tmp_path):
    # A 16-bit WAV read as "any format" gives exactly the voice of from_wav.
    with kelm.Voice.from_file(reference_wav) as same:
        assert numpy.array_equal(model.tts(TEXT, same, speed=FAST_SPEED, seed=3),
                                 model.tts(TEXT, voice, speed=FAST_SPEED, seed=3))
    flac = tmp_path / "stereo.flac"
    subprocess.run(["ffmpeg", "-v", "error", "-i", reference_wav, "-ac", "2", "-ar", "44100",
                    str(flac)], check=True, timeout=60)
    with kelm.Voice.from_file(flac) as from_flac:
        assert from_flac.reference_seconds == pytest.approx(3.0, abs=0.01)

    samples = model.tts(TEXT, voice, speed=FAST_SPEED, seed=3)
    model.tts_to_file(TEXT, voice, tmp_path / "o.flac", speed=FAST_SPEED, seed=3)
    pcm16 = (numpy.clip(samples, -1, 1) * 32767).astype(numpy.int16)
    assert numpy.array_equal(decode((tmp_path / "o.flac").read_bytes()), pcm16)
    model.tts_to_file(TEXT, voice, tmp_path / "o.mp3", speed=FAST_SPEED, seed=3)
    assert probe((tmp_path / "o.mp3").read_bytes()) == ("mp3", 24000, 1)
    with pytest.raises(ValueError, match="name the file"):
        model.tts_to_file(TEXT, voice, tmp_path / "o.m4a", speed=FAST_SPEED)
    assert not (tmp_path / "o.m4a").exists()
