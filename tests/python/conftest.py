"""Shared fixtures: the built library, the demo model and a reference recording."""
import os
import pathlib
import sys
import wave

import numpy
import pytest
import torch

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SOURCE_DIR / "python"), str(SOURCE_DIR / "tools")]

BUILD_DIR = pathlib.Path(os.environ.get("KELM_BUILD_DIR") or SOURCE_DIR / "build")
LIBRARY = BUILD_DIR / "libvelunor-kelm-v2.so"
PYTHON = "/usr/bin/python3"
CONVERTER = SOURCE_DIR / "tools" / "convert_checkpoint.py"

# A large speed keeps the code budget small (trunc(602 / 60.2) = 10 codes).
FAST_SPEED = 60.2
# About 40 codes: a stream of three chunks (24 and 48 generator frames, then the rest).
STREAM_SPEED = 15.05
TEXT = "Hello there."

REFERENCE_RATE = 22050
REFERENCE_SECONDS = 3.0

# The files that take longest, longest first (seconds on 2 cores: 154, 150,
# 84, 79, 74, 62, 49, 40, 38). The test processes of scripts/test-python.sh
# take whole files in the order collected, so these start first and the short
# files fill in at the end, instead of a long one running alone there.
LONGEST_FILES_FIRST = ["test_cli.py", "test_server.py", "test_audio_formats.py",
                       "test_kelm_voices.py", "test_server_soak.py", "test_convert_checkpoint.py",
                       "test_server_replicas.py", "test_server_shared.py", "test_install.py"]


def pytest_collection_modifyitems(items):
    rank = {name: i for i, name in enumerate(LONGEST_FILES_FIRST)}
    items.sort(key=lambda item: rank.get(item.path.name, len(rank)))  # stable: files stay whole


def seed(value):
    """Seeds the generator the library samples from: Python's torch and the library
    load the same LibTorch shared library, so they share its default generator."""
    torch.manual_seed(value)


@pytest.fixture(scope="session")
def library():
    if not LIBRARY.is_file():
        pytest.fail(f"{LIBRARY} is not built (set KELM_BUILD_DIR)")
    return str(LIBRARY)


@pytest.fixture(scope="session")
def demo_model():
    """The full-size demo archive and vocabulary, from KELM_TEST_MODEL / KELM_TEST_VOCAB."""
    model, vocab = os.environ.get("KELM_TEST_MODEL"), os.environ.get("KELM_TEST_VOCAB")
    if not (model and vocab and os.path.isfile(model) and os.path.isfile(vocab)):
        pytest.skip("KELM_TEST_MODEL and KELM_TEST_VOCAB name no demo model")
    return model, vocab


def write_voice(path, seconds=REFERENCE_SECONDS, rate=REFERENCE_RATE):
    """A voiced-sounding 16-bit mono recording: a few harmonics with vibrato."""
    t = numpy.arange(int(seconds * rate)) / rate
    f0 = 140.0 + 20.0 * numpy.sin(2 * numpy.pi * 3.0 * t)
    phase = 2 * numpy.pi * numpy.cumsum(f0) / rate
    signal = 0.2 * sum(numpy.sin(h * phase) / h for h in range(1, 6))
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes((signal * 32767).astype("<i2").tobytes())
    return str(path)


@pytest.fixture(scope="session")
def reference_wav(tmp_path_factory):
    return write_voice(tmp_path_factory.mktemp("reference") / "voice.wav")
