"""Finds and opens libvelunor-kelm-v2.so and declares its C functions."""
import ctypes
import ctypes.util
import os
import pathlib

LIBRARY_NAME = "libvelunor-kelm-v2.so"
LIBRARY_ENV = "KELM_LIBRARY"
BUILD_DIR_ENV = "KELM_BUILD_DIR"
PACKAGE_DIR = pathlib.Path(__file__).resolve().parent

_opened = {}


class KelmError(RuntimeError):
    """A failed library call; the message is the library's last-error text."""


def _installed_library():
    """The library beside an installed package (the install writes its relative path)."""
    try:
        from . import _install_location
    except ImportError:
        return None
    return PACKAGE_DIR / _install_location.LIBRARY_RELATIVE_PATH


def _built_library():
    """The library in the build folder of a source checkout (python/kelm → <source>/build)."""
    build_dir = os.environ.get(BUILD_DIR_ENV) or PACKAGE_DIR.parent.parent / "build"
    return pathlib.Path(build_dir) / LIBRARY_NAME


def find_library(path=None):
    """Where the library is loaded from: an explicit path, then $KELM_LIBRARY (both
    taken as given), then the install location, then the build folder; otherwise the
    bare file name, left to the system loader."""
    chosen = path or os.environ.get(LIBRARY_ENV)
    if chosen:
        return str(chosen)
    for candidate in (_installed_library(), _built_library()):
        if candidate is not None and candidate.is_file():
            return str(candidate)
    return LIBRARY_NAME


def _declare(lib):
    c_char_p, c_int, c_float = ctypes.c_char_p, ctypes.c_int, ctypes.c_float
    prototypes = {
        "kelm_load": (c_int, [c_char_p, c_char_p]),
        "kelm_tts": (ctypes.POINTER(c_float),
                     [c_char_p, c_char_p, c_char_p, ctypes.POINTER(c_int), c_float]),
        "kelm_tts_to_file": (c_int, [c_char_p, c_char_p, c_char_p, c_char_p, c_float]),
        "kelm_unload": (None, []),
        "kelm_get_last_error": (c_char_p, []),
        "manifest_open": (ctypes.c_void_p, [c_char_p]),
        "manifest_count": (c_int, [ctypes.c_void_p]),
        "manifest_close": (None, [ctypes.c_void_p]),
    }
    for name, (result, arguments) in prototypes.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


def load_library(path=None):
    """Opens the library once per location and returns it with its functions declared."""
    location = find_library(path)
    if location not in _opened:
        try:
            _opened[location] = _declare(ctypes.CDLL(location))
        except OSError as e:
            raise KelmError(f"cannot load {location}: {e} (set {LIBRARY_ENV} to the library)") from e
    return _opened[location]


def _libc_free():
    free = ctypes.CDLL(ctypes.util.find_library("c")).free
    free.restype = None
    free.argtypes = [ctypes.c_void_p]
    return free


# Result buffers come from the library's malloc and go back to the C library's free.
free = _libc_free()


def last_error(lib):
    text = lib.kelm_get_last_error()
    return text.decode("utf-8", "replace") if text else None
