"""Audio formats through the library's encoders (kelm_audio.h)."""
import ctypes
import os

import numpy

from . import _library
from ._library import KelmError


def _opened(library):
    """The library: an opened one (as a Model holds it) or found from a path."""
    return library if isinstance(library, ctypes.CDLL) else _library.load_library(library)


def formats(library=None):
    """The names of the formats the encoders write: mp3, opus, aac, flac, wav, pcm."""
    lib = _opened(library)
    return [lib.kelm_audio_format_name(i).decode() for i in range(lib.kelm_audio_format_count())]


def format_for_path(path, library=None):
    """The format a file name's extension asks for (".mp3" gives "mp3"), or None."""
    lib = _opened(library)
    found = lib.kelm_audio_format_for_path(os.fsencode(path))
    return found.decode() if found else None


def encode(samples, audio_format, sample_rate, library=None):
    """Mono float samples as the bytes of a whole file in audio_format."""
    lib = _opened(library)
    pieces = []

    @_library.BYTE_SINK
    def take(data, size, _user_data):
        pieces.append(ctypes.string_at(data, size))
        return 0

    encoder = lib.kelm_encoder_open(audio_format.encode(), sample_rate, take, None)
    if not encoder:
        raise KelmError(_library.last_error(lib) or "unknown error")
    try:
        floats = numpy.ascontiguousarray(samples, dtype=numpy.float32)
        pointer = floats.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
        if lib.kelm_encoder_write(encoder, pointer, len(floats)) != 0 or \
                lib.kelm_encoder_finish(encoder) != 0:
            raise KelmError(_library.last_error(lib) or "unknown error")
    finally:
        lib.kelm_encoder_free(encoder)
    return b"".join(pieces)
