"""The loaded speech model and its voices, wrapped for Python."""
import ctypes
import math
import numbers
import os
import queue
import threading

import numpy

from . import _audio, _library
from ._library import KelmError

SAMPLE_RATE = 24000
_MAX_SEED = 2**64 - 1


def _c_text(value, name):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    try:
        return value.encode("utf-8")
    except UnicodeEncodeError as e:
        # A lone surrogate (e.g. from undecodable bytes): name the byte it would start at.
        offset = len(value[:e.start].encode("utf-8", "surrogatepass"))
        raise ValueError(f"{name} is not valid UTF-8 at byte {offset}") from None


def _c_path(value, name="path"):
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{name} must be a path (str, bytes or os.PathLike), not {type(value).__name__}")
    return os.fsencode(value)


def _number(value, name):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, not {value}")
    return float(value)


def _raise(lib, cause=None):
    text = _library.last_error(lib) or "unknown error"
    raise KelmError(f"{text} ({cause})" if cause else text)


def _unreadable(path):
    """"PATH: REASON" when the file cannot be opened for reading, else None."""
    try:
        with open(path, "rb"):
            return None
    except OSError as e:
        return f"{os.fsdecode(path)}: {e.strerror}"


def _load_failure_cause(archive, vocab):
    """A model file that cannot be read (the vocabulary first, as the library reads
    it), else the cause the library logged."""
    return _unreadable(vocab) or _unreadable(archive) or _library.failure_cause()


class Voice:
    """A voice computed once from a reference recording (or loaded from a voice file)
    and reused for any number of requests. Needs a loaded Model."""

    def __init__(self, handle, lib):
        self._handle = handle
        self._lib = lib

    @classmethod
    def from_wav(cls, path, library=None):
        """The voice of a 16-bit PCM WAV file, computed as Model.tts does with a path."""
        lib = _library.load_library(library)
        return cls._made(lib, lib.kelm_voice_from_wav, path)

    @classmethod
    def from_file(cls, path, library=None):
        """The voice of a recording in any common format (WAV of any sample type, FLAC,
        MP3, Ogg/Opus, M4A/AAC), mono or not, any rate; a 16-bit WAV gives from_wav's."""
        lib = _library.load_library(library)
        return cls._made(lib, lib.kelm_voice_from_audio, path)

    @classmethod
    def load(cls, path, library=None):
        """A voice saved with save(), for the loaded model."""
        lib = _library.load_library(library)
        return cls._made(lib, lib.kelm_voice_load, path)

    @classmethod
    def _made(cls, lib, make, path):
        handle = make(_c_path(path, "path"))
        if not handle:
            _raise(lib)
        return cls(handle, lib)

    def save(self, path):
        """Writes the voice to a voice file."""
        if self._lib.kelm_voice_save(self._checked_handle(), _c_path(path, "path")) != 0:
            _raise(self._lib)

    @property
    def reference_seconds(self):
        """Duration of the reference recording the voice was computed from."""
        return self._lib.kelm_voice_reference_seconds(self._checked_handle())

    def close(self):
        """Frees the voice; harmless when already closed."""
        handle, self._handle = self._handle, None
        if handle:
            self._lib.kelm_voice_free(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        self.close()

    def _checked_handle(self):
        if not self._handle:
            raise KelmError("Voice is closed")
        return self._handle


def set_threads(threads, library=None):
    """Sets how many threads the library computes with (1 to 1024), for the whole
    process; call it before loading a model or between requests."""
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be an int, not {type(threads).__name__}")
    lib = _library.load_library(library)
    if lib.kelm_set_num_threads(int(threads)) != 0:
        _raise(lib)


class Model:
    """The process's one loaded model: use it as a context manager, or call close().

    Loading and closing must not run while any other call of the library is running;
    requests (tts, stream, tts_to_file) may run on several threads at once, and release
    the interpreter lock while they compute. The library's diagnostic lines go to the
    logger "kelm".
    """

    def __init__(self, archive, vocab, library=None):
        self._lib = _library.load_library(library)
        self._open = False
        archive, vocab = _c_path(archive, "archive"), _c_path(vocab, "vocab")
        _library.forget_failure_cause()
        if self._lib.kelm_load(archive, vocab) != 0:
            _raise(self._lib, _load_failure_cause(archive, vocab))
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

    @property
    def sample_rate(self):
        self._check_open()
        return self._lib.kelm_model_sample_rate()

    @property
    def languages(self):
        """The language codes of the model's vocabulary."""
        self._check_open()
        return [self._lib.kelm_model_language(i).decode()
                for i in range(self._lib.kelm_model_language_count())]

    def tts(self, text, voice_or_wav, language="en", speed=1.0, rate=1.0, seed=None):
        """Speaks text (long texts are split into pieces) with a Voice or the voice of a
        WAV file: mono float32 samples at 24 kHz.

        speed is the code budget factor (at most 602 / speed codes per piece), rate the
        speaking rate (0.25 to 4), seed makes the request reproducible on its own."""
        request = self._request(text, language, speed, rate, seed)
        with self._voice(voice_or_wav) as voice:
            count = ctypes.c_int(0)
            samples = self._lib.kelm_speak(request.text, voice._checked_handle(),
                                           ctypes.byref(request.options), ctypes.byref(count))
            if not samples:
                _raise(self._lib)
            try:
                return numpy.ctypeslib.as_array(samples, shape=(count.value,)).copy()
            finally:
                _library.free(samples)

    def stream(self, text, voice_or_wav, language="en", speed=1.0, rate=1.0, seed=None):
        """Like tts(), but yields float32 chunks while the speech is being produced.
        Closing the generator (or leaving the loop early) cancels the request."""
        request = self._request(text, language, speed, rate, seed)
        voice = self._voice(voice_or_wav)
        chunks = queue.Queue()
        cancelled = threading.Event()

        @_library.CHUNK_CALLBACK
        def take(samples, count, _user_data):
            if cancelled.is_set():
                return 1
            chunks.put(numpy.ctypeslib.as_array(samples, shape=(count,)).copy())
            return 0

        def synthesise():
            status = self._lib.kelm_speak_stream(request.text, voice._checked_handle(),
                                                 ctypes.byref(request.options), take, None)
            chunks.put(KelmError(_library.last_error(self._lib) or "unknown error")
                       if status < 0 else None)

        worker = threading.Thread(target=synthesise, name="kelm-stream", daemon=True)
        worker.start()
        try:
            while (item := chunks.get()) is not None:
                if isinstance(item, KelmError):
                    raise item
                yield item
        finally:
            cancelled.set()
            worker.join()
            voice.close_if_owned()

    def tts_to_file(self, text, voice_or_wav, out_path, language="en", speed=1.0, rate=1.0,
                    seed=None):
        """Speaks text into out_path, in the format of its extension (.wav .mp3 .opus .ogg
        .aac .flac), mono at 24 kHz; an unwritable path fails before any work."""
        path = _c_path(out_path, "out_path")
        audio_format = _audio.format_for_path(os.fsdecode(path), self._lib)
        if audio_format is None or audio_format == "pcm":
            raise ValueError(f"{os.fsdecode(path)}: name the file .wav, .mp3, .opus, .ogg, .aac "
                             "or .flac")
        if audio_format == "wav":
            request = self._request(text, language, speed, rate, seed)
            with self._voice(voice_or_wav) as voice:
                if self._lib.kelm_speak_to_file(request.text, voice._checked_handle(),
                                                ctypes.byref(request.options), path) != 0:
                    _raise(self._lib)
            return
        existed = os.path.exists(path)
        with open(path, "ab"):  # fails now when the path cannot be written
            pass
        try:
            samples = self.tts(text, voice_or_wav, language, speed, rate, seed)
            encoded = _audio.encode(samples, audio_format, self.sample_rate, self._lib)
        except BaseException:
            if not existed:
                os.remove(path)
            raise
        with open(path, "wb") as out:
            out.write(encoded)

    def _request(self, text, language, speed, rate, seed):
        self._check_open()
        encoded = _c_text(text, "text")
        if not text.strip():
            raise ValueError("no text to speak")
        options = _library.SpeakOptions()
        self._lib.kelm_speak_options_init(ctypes.byref(options))
        options.language = _c_text(language, "language")
        options.speed = _number(speed, "speed")
        options.rate = _number(rate, "rate")
        if seed is not None:
            if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
                raise TypeError(f"seed must be an int, not {type(seed).__name__}")
            if not 0 <= seed <= _MAX_SEED:
                raise ValueError(f"seed must be from 0 to {_MAX_SEED}, not {seed}")
            options.has_seed, options.seed = 1, seed
        return _Request(encoded, options)

    def _voice(self, voice_or_wav):
        if isinstance(voice_or_wav, Voice):
            return _BorrowedVoice(voice_or_wav)
        if isinstance(voice_or_wav, (str, bytes, os.PathLike)):
            return _OwnedVoice(Voice._made(self._lib, self._lib.kelm_voice_from_audio, voice_or_wav))
        raise TypeError("voice_or_wav must be a kelm.Voice or the path of a recording, "
                        f"not {type(voice_or_wav).__name__}")

    def _check_open(self):
        if not self._open:
            raise KelmError("Model is closed")


class _Request:
    def __init__(self, text, options):
        self.text = text
        self.options = options


class _BorrowedVoice:
    """A caller's voice, used for one request and left open."""

    def __init__(self, voice):
        self.voice = voice

    def _checked_handle(self):
        return self.voice._checked_handle()

    def close_if_owned(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        pass


class _OwnedVoice(_BorrowedVoice):
    """A voice made for one request from a WAV path, freed after it."""

    def close_if_owned(self):
        self.voice.close()

    def __exit__(self, *exc_info):
        self.voice.close()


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
