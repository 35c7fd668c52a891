"""Finds and opens libvelunor-kelm-v2.so and declares its C functions."""
import atexit
import ctypes
import ctypes.util
import logging
import os
import pathlib
import sysconfig
import threading

LIBRARY_NAME = "libvelunor-kelm-v2.so"
LIBRARY_ENV = "KELM_LIBRARY"
BUILD_DIR_ENV = "KELM_BUILD_DIR"
PACKAGE_DIR = pathlib.Path(__file__).resolve().parent
# Where `cmake --install` puts the library: /usr/local by default, or /usr.
SYSTEM_LIBRARY_DIRS = [pathlib.Path("/usr/local/lib"),
                       pathlib.Path("/usr/lib") / (sysconfig.get_config_var("MULTIARCH") or ""),
                       pathlib.Path("/usr/lib")]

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
    taken as given), then the install location of a package installed by cmake, then
    the build folder, then the library folders `cmake --install` uses (a package
    installed by pip); otherwise the bare file name, left to the system loader."""
    chosen = path or os.environ.get(LIBRARY_ENV)
    if chosen:
        return str(chosen)
    system = [folder / LIBRARY_NAME for folder in SYSTEM_LIBRARY_DIRS]
    for candidate in (_installed_library(), _built_library(), *system):
        if candidate is not None and candidate.is_file():
            return str(candidate)
    return LIBRARY_NAME


class SpeakOptions(ctypes.Structure):
    """KelmSpeakOptions of kelm_engine.h."""
    _fields_ = [("struct_size", ctypes.c_size_t), ("language", ctypes.c_char_p),
                ("speed", ctypes.c_float), ("rate", ctypes.c_float), ("has_seed", ctypes.c_int),
                ("seed", ctypes.c_uint64), ("cancel", ctypes.c_void_p)]


CHUNK_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_float), ctypes.c_int,
                                  ctypes.c_void_p)
LOG_SINK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
BYTE_SINK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)


def _declare(lib):
    c_char_p, c_int, c_float, c_void_p = ctypes.c_char_p, ctypes.c_int, ctypes.c_float, ctypes.c_void_p
    options = ctypes.POINTER(SpeakOptions)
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
        "kelm_voice_from_wav": (c_void_p, [c_char_p]),
        "kelm_voice_from_audio": (c_void_p, [c_char_p]),
        "kelm_voice_save": (c_int, [c_void_p, c_char_p]),
        "kelm_voice_load": (c_void_p, [c_char_p]),
        "kelm_voice_reference_seconds": (ctypes.c_double, [c_void_p]),
        "kelm_voice_free": (None, [c_void_p]),
        "kelm_speak_options_init": (None, [options]),
        "kelm_speak": (ctypes.POINTER(c_float), [c_char_p, c_void_p, options, ctypes.POINTER(c_int)]),
        "kelm_speak_to_file": (c_int, [c_char_p, c_void_p, options, c_char_p]),
        "kelm_speak_stream": (c_int, [c_char_p, c_void_p, options, CHUNK_CALLBACK, c_void_p]),
        "kelm_model_sample_rate": (c_int, []),
        "kelm_model_language_count": (c_int, []),
        "kelm_model_language": (c_char_p, [c_int]),
        "kelm_set_log_sink": (None, [LOG_SINK, c_void_p]),
        "kelm_set_num_threads": (c_int, [c_int]),
        "kelm_audio_format_count": (c_int, []),
        "kelm_audio_format_name": (c_char_p, [c_int]),
        "kelm_audio_format_for_path": (c_char_p, [c_char_p]),
        "kelm_encoder_open": (c_void_p, [c_char_p, c_int, BYTE_SINK, c_void_p]),
        "kelm_encoder_write": (c_int, [c_void_p, ctypes.POINTER(c_float), c_int]),
        "kelm_encoder_finish": (c_int, [c_void_p]),
        "kelm_encoder_free": (None, [c_void_p]),
    }
    for name, (result, arguments) in prototypes.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


# The library's diagnostic lines go to the logger "kelm" at these levels. An
# error line says what the KelmError of the failed call says: DEBUG, so that
# the error is not printed twice.
_LOG_LEVELS = {0: logging.INFO, 1: logging.WARNING, 2: logging.DEBUG}
logger = logging.getLogger("kelm")
# A line that reports the cause of a failure: "[module] Failed: CAUSE".
_FAILURE_MARK = "] Failed: "
# The library logs on the thread of the call.
_calling_thread = threading.local()


@LOG_SINK
def _log_to_python(level, line, _user_data):
    text = line.decode("utf-8", "replace")
    if _FAILURE_MARK in text:
        _calling_thread.cause = text.split(_FAILURE_MARK, 1)[1]
    logger.log(_LOG_LEVELS.get(level, logging.INFO), "%s", text)


def forget_failure_cause():
    _calling_thread.cause = None


def failure_cause():
    """The cause of a failure the library logged on this thread since forget_failure_cause()."""
    return getattr(_calling_thread, "cause", None)


def _route_diagnostics(lib):
    """Sends the library's lines to logging; standard error again when Python exits."""
    lib.kelm_set_log_sink(_log_to_python, None)
    atexit.register(lib.kelm_set_log_sink, LOG_SINK(), None)


def load_library(path=None):
    """Opens the library once per location and returns it with its functions declared."""
    location = find_library(path)
    if location not in _opened:
        try:
            lib = _declare(ctypes.CDLL(location))
        except (OSError, AttributeError) as e:
            raise KelmError(f"cannot load {location}: {e} (set {LIBRARY_ENV} to the library)") from e
        _route_diagnostics(lib)
        _opened[location] = lib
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
