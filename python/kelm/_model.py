"""The loaded speech model, wrapped for Python."""
import ctypes
import os

import numpy

from . import _library
from ._library import KelmError

SAMPLE_RATE = 24000


def _c_text(value):
    return value.encode("utf-8")


def _c_path(value):
    return os.fsencode(value)


def _check_writable(path):
    # The library reports a failed WAV write without an error text of its own.
    target = path if os.path.exists(path) else os.path.dirname(os.path.abspath(path))
    if not os.access(target, os.W_OK):
        raise KelmError(f"Cannot write {os.fsdecode(path)}")


class Model:
    """The process's one loaded model: use it as a context manager, or call close().

    Loading and closing must not run while any other call of the library is running;
    tts() and tts_to_file() may run on several threads at once.
    """

    def __init__(self, archive, vocab, library=None):
        self._lib = _library.load_library(library)
        self._open = False
        if self._lib.kelm_load(_c_path(archive), _c_path(vocab)) != 0:
            self._raise()
        self._open = True

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        """Unloads the model; harmless when it is already closed."""
        if self._open:
            self._open = False
            self._lib.kelm_unload()

    def tts(self, text, ref_wav, language="en", speed=1.0):
        """Speaks text in the voice of ref_wav: mono float32 samples at 24 kHz."""
        self._check_open()
        count = ctypes.c_int(0)
        samples = self._lib.kelm_tts(_c_text(text), _c_path(ref_wav), _c_text(language),
                                     ctypes.byref(count), speed)
        if not samples:
            self._raise()
        try:
            return numpy.ctypeslib.as_array(samples, shape=(count.value,)).copy()
        finally:
            _library.free(samples)

    def tts_to_file(self, text, ref_wav, out_wav, language="en", speed=1.0):
        """Speaks text into out_wav, a 16-bit PCM mono WAV file at 24 kHz."""
        self._check_open()
        _check_writable(out_wav)
        if self._lib.kelm_tts_to_file(_c_text(text), _c_path(ref_wav), _c_text(language),
                                      _c_path(out_wav), speed) != 0:
            self._raise()

    def _check_open(self):
        if not self._open:
            raise KelmError("Model is closed")

    def _raise(self):
        raise KelmError(_library.last_error(self._lib) or "unknown error")


def archive_tensor_count(path, library=None):
    """Number of tensors in a weight archive."""
    lib = _library.load_library(library)
    handle = lib.manifest_open(_c_path(path))
    if not handle:
        raise KelmError(f"Cannot open weight archive {os.fsdecode(path)}")
    try:
        return lib.manifest_count(handle)
    finally:
        lib.manifest_close(handle)
