"""Python binding of Velunor Kelm v2, text to speech in the voice of a reference
recording, through ctypes:

    with kelm.Model("model.kelm", "vocab.json") as m:
        samples = m.tts("Hello.", "reference.wav")    # numpy float32, 24 kHz
        voice = kelm.Voice.from_wav("reference.wav")  # computed once, reused
        for chunk in m.stream("A longer text.", voice, seed=1):
            ...                                        # chunks while it speaks
        m.tts_to_file("Hello.", voice, "hello.mp3")     # format from the extension
        kelm.Voice.from_file("speaker.flac")           # a voice from any common format

The library's diagnostic lines go to the logger "kelm".
"""
from ._audio import encode, format_for_path, formats
from ._library import KelmError, find_library, load_library
from ._model import SAMPLE_RATE, Model, Voice, archive_tensor_count, set_threads

__all__ = ["KelmError", "Model", "SAMPLE_RATE", "Voice", "archive_tensor_count", "encode",
           "find_library", "format_for_path", "formats", "load_library", "set_threads"]
