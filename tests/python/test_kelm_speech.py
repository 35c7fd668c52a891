"""Speaking through kelm.Model: samples in memory and in a WAV file, errors with
the library's text, and requests on several threads."""
import ctypes
import re
import threading
import wave

import numpy
import pytest

import kelm
from kelm import _library
from conftest import FAST_SPEED, TEXT, seed

PCM_SCALE = 32767


@pytest.fixture(scope="module")
def model(demo_model, library):
    with kelm.Model(*demo_model, library) as m:
        yield m


def done_sample_count(log):
    return int(re.search(r"\[kelm\] Done: (\d+) samples", log).group(1))


def test_tts_returns_the_samples_and_frees_the_buffer(model, reference_wav, caplog, monkeypatch):
    freed = []
    real_free = _library.free
    monkeypatch.setattr(_library, "free",
                        lambda p: (freed.append(ctypes.cast(p, ctypes.c_void_p).value), real_free(p)))
    with caplog.at_level("INFO", logger="kelm"):
        samples = model.tts(TEXT, reference_wav, language="en", speed=FAST_SPEED)
    assert samples.dtype == numpy.float32 and samples.ndim == 1
    assert samples.size == done_sample_count(caplog.text) > 0
    assert numpy.all(numpy.abs(samples) <= 1.0)  # the vocoder ends in tanh
    assert len(freed) == 1 and freed[0]


def test_tts_to_file_writes_the_same_speech_as_pcm(model, reference_wav, tmp_path):
    seed(3)
    samples = model.tts(TEXT, reference_wav, speed=FAST_SPEED)
    seed(3)
    model.tts_to_file(TEXT, reference_wav, tmp_path / "out.wav", speed=FAST_SPEED)
    with wave.open(str(tmp_path / "out.wav")) as wav:
        assert (wav.getframerate(), wav.getnchannels(), wav.getsampwidth()) == (
            kelm.SAMPLE_RATE, 1, 2)
        pcm = numpy.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2")
    assert pcm.size == samples.size
    assert numpy.max(numpy.abs(pcm - samples * PCM_SCALE)) <= 1.0


@pytest.mark.parametrize("request_kind,expected", [
    ("missing reference", "^Failed to read {missing}: cannot open \\(No such file or directory\\)$"),
    ("unwritable output", "^Failed to write: {missing}/out.wav$"),
])
def test_failed_requests_raise_kelm_error(model, reference_wav, tmp_path, request_kind, expected):
    missing = str(tmp_path / "missing")
    with pytest.raises(kelm.KelmError, match=expected.format(missing=re.escape(missing))):
        if request_kind == "missing reference":
            model.tts(TEXT, missing, speed=FAST_SPEED)
        else:
            model.tts_to_file(TEXT, reference_wav, missing + "/out.wav", speed=FAST_SPEED)


def test_threads_speak_at_once_and_see_their_own_errors(model, reference_wav, tmp_path):
    missing = str(tmp_path / "missing.wav")
    outcome = {}

    def speak(key, ref):
        try:
            outcome[key] = model.tts(TEXT, ref, speed=FAST_SPEED).size
        except kelm.KelmError as e:
            outcome[key] = str(e)

    threads = [threading.Thread(target=speak, args=(key, ref))
               for key, ref in (("good", reference_wav), ("bad", missing))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert outcome["good"] > 0
    assert outcome["bad"] == f"Failed to read {missing}: cannot open (No such file or directory)"
