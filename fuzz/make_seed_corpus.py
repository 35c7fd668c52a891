#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small files of the kinds the unit tests use: WAV layouts, flat
manifests, weight archives and voice files written with PyTorch's stream
writer, vocabulary files (including tests/fixtures/tokenizer_vocab.json) and
texts.
Run with /usr/bin/python3 (it needs python3-torch for the archives).
"""
import os
import shutil
import struct
import sys
import tempfile

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")


def chunk(cid, body):
    return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def fmt(tag=1, channels=1, rate=22050, bits=16, extra=b""):
    align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm(samples):
    return b"".join(struct.pack("<h", s) for s in samples)


WAVS = {
    "mono16.wav": riff(fmt(), chunk(b"data", pcm([0, 1000, -1000, 32767, -32768, 5]))),
    "stereo16.wav": riff(fmt(channels=2, rate=44100), chunk(b"data", pcm([-32768, 32767, 0, 16384, -1, 1]))),
    "list_between.wav": riff(fmt(), chunk(b"LIST", b"INFOtest"), chunk(b"data", pcm([1, 2, 3]))),
    "fmt18_odd_chunk.wav": riff(fmt(extra=b"\0\0"), chunk(b"odd ", b"abc"), chunk(b"data", pcm([7, -7]))),
    "pcm8.wav": riff(fmt(bits=8), chunk(b"data", b"\x80\x80\x80\x80")),
    "float32.wav": riff(fmt(tag=3, bits=32), chunk(b"data", struct.pack("<2f", 0.5, -0.5))),
    "extensible.wav": riff(fmt(tag=0xFFFE), chunk(b"data", pcm([1, 2]))),
    "rate0.wav": riff(fmt(rate=0), chunk(b"data", pcm([1, 2]))),
    "data_before_fmt.wav": riff(chunk(b"data", pcm([1, 2])), fmt()),
    "truncated.wav": riff(fmt(), b"data" + struct.pack("<I", 1000) + pcm([1, 2, 3])),
    "no_data.wav": riff(fmt()),
}

ENTRY = '{"storage_key": "%s", "offset": %s, "shape": %s, "stride": %s, "numel": %s}'
TYPED_ENTRY = ENTRY[:-1] + ', "dtype": "%s"}'

MANIFESTS = {
    "flat.json": '{\n  "w": %s,\n  "b": %s\n}' % (ENTRY % ("0", 0, "[2, 3]", "[3, 1]", 6),
                                                 ENTRY % ("0", 6, "[3]", "[1]", 3)),
    "scalar_and_version.json": '{"format": "1.0", "count": 2, "s": %s}' % (ENTRY % ("1", 0, "[]", "[]", 1)),
    "quoted_numbers.json": '{"q": {"storage_key": "0", "offset": "12", "shape": ["2"], "numel": 2}}',
    "member_names.json": '{"layer.offset_scale": %s, "x": {"shape": [-1, 4], "numel": 99999999999999999999}}'
                         % (ENTRY % ("0", 0, "[1]", "[1]", 1)),
    "nested.json": '{"tensors": {"a": %s}}' % (ENTRY % ("0", 0, "[1]", "[1]", 1)),
    "duplicate.json": '{"d": %s, "d": %s}' % (ENTRY % ("0", 0, "[1]", "[1]", 1), ENTRY % ("0", 1, "[1]", "[1]", 1)),
}


def float_bytes(values):
    return struct.pack("<%df" % len(values), *values)


def half_bytes(values):
    return struct.pack("<%de" % len(values), *values)


def q8_block(scale, values):
    """One q8 block: a float32 scale, then 32 signed bytes."""
    return struct.pack("<f32b", scale, *values)


def q4_block(scale, codes):
    """One q4 block: a float32 scale, then 16 bytes of two 4-bit codes (value + 8):
    element k in the low, element k + 16 in the high four bits of byte k."""
    return struct.pack("<f", scale) + bytes(codes[k] | (codes[k + 16] << 4) for k in range(16))


def write_archive(path, manifest, records):
    writer = torch.PyTorchFileWriter(path)
    for name, data in records.items():
        writer.write_record(name, data, len(data))
    if manifest is not None:
        writer.write_record("manifest.json", manifest.encode(), len(manifest))
    writer.write_end_of_file()


ARCHIVES = {
    "two_tensors.kelm": (MANIFESTS["flat.json"], {"data/0": float_bytes(range(9))}),
    "shared_and_scalar.kelm": ('{"mel_stats": %s, "s": %s}' % (ENTRY % ("0", 0, "[4]", "[1]", 4),
                                                               ENTRY % ("1", 0, "[]", "[]", 1)),
                               {"data/0": float_bytes([1, 2, 3, 4]), "data/1": float_bytes([5])}),
    "outside_record.kelm": ('{"far": %s, "big": %s}' % (ENTRY % ("0", 3, "[2]", "[1]", 2),
                                                        ENTRY % ("0", 0, "[4, 4]", "[4, 1]", 4)),
                            {"data/0": float_bytes([1, 2, 3, 4])}),
    "missing_record.kelm": ('{"gone": %s}' % (ENTRY % ("7", 0, "[1]", "[1]", 1)), {"data/0": float_bytes([1])}),
    "no_manifest.kelm": (None, {"data/0": float_bytes([1, 2])}),
    "float16_matrix.kelm": ('{"h": %s}' % (TYPED_ENTRY % ("0", 1, "[2, 3]", "[3, 1]", 6, "float16")),
                            {"data/0": half_bytes([0.5, -2, 65504, 6e-8, -0.0, 1, 3, 7])}),
    "q8_rows.kelm": ('{"q": %s, "past": %s}' % (TYPED_ENTRY % ("0", 0, "[2, 32]", "[32, 1]", 64, "q8"),
                                                 TYPED_ENTRY % ("0", 32, "[2, 32]", "[32, 1]", 64, "q8")),
                     {"data/0": q8_block(0.25, range(-16, 16)) + q8_block(1e-3, [127, -127] * 16)}),
    "q4_rows.kelm": ('{"q": %s, "past": %s}' % (TYPED_ENTRY % ("0", 0, "[2, 32]", "[32, 1]", 64, "q4"),
                                                 TYPED_ENTRY % ("0", 32, "[2, 32]", "[32, 1]", 64, "q4")),
                     {"data/0": q4_block(0.5, list(range(16)) * 2) + q4_block(1e-3, [1, 15] * 16)}),
    "unknown_type.kelm": ('{"u": %s}' % (TYPED_ENTRY % ("0", 0, "[2]", "[1]", 2, "int4")),
                          {"data/0": float_bytes([1, 2])}),
}

CONDITIONING_SHAPE = [1, 1024, 32]
SPEAKER_SHAPE = [1, 512, 1]


def numel(shape):
    count = 1
    for size in shape:
        count *= size
    return count


def strides(shape):
    result = [1] * len(shape)
    for i in range(len(shape) - 2, -1, -1):
        result[i] = result[i + 1] * shape[i + 1]
    return result


def voice_json(version=1, seconds="2.5", rate="22050", fingerprint="0123456789abcdef"):
    return ('{"format": "kelm-voice", "version": %s, "reference_seconds": %s, "reference_rate": %s,'
            ' "model_fingerprint": "%s"}' % (version, seconds, rate, fingerprint))


def voice(shapes=None, metadata=None):
    """Manifest and records of a voice file; `shapes` maps entry names to shapes."""
    shapes = shapes or {"conditioning": CONDITIONING_SHAPE, "speaker": SPEAKER_SHAPE}
    entries, records = [], {}
    for key, (name, shape) in enumerate(sorted(shapes.items())):
        count = numel(shape)
        values = [((i * 37) % 101 - 50) / 64.0 for i in range(count)]
        records["data/%d" % key] = float_bytes(values)
        entries.append('"%s": %s' % (name, ENTRY % (key, 0, shape, strides(shape), count)))
    records["voice.json"] = (metadata or voice_json()).encode()
    return "{" + ", ".join(entries) + "}", records


# One valid voice; the others have small tensors, to keep the corpus small.
SMALL = {"conditioning": [1, 4, 2], "speaker": [1, 2, 1]}
VOICES = {
    "valid.voice": voice(),
    "small_tensors.voice": voice(SMALL),
    "extra_tensor.voice": voice(dict(SMALL, x=[2])),
    "version2.voice": voice(SMALL, metadata=voice_json(version=2)),
    "bad_metadata.voice": voice(SMALL, metadata=voice_json(seconds="-1", rate="0", fingerprint="xyz")),
}

TEXTS = {
    "hello_world.txt": b"Hello  World",
    "tags.txt": b"[en]hello [b]hello [unknown]x",
    "utf8.txt": "É é 日本 😀".encode(),
    "invalid_utf8.txt": b"\xff\xfe\xc3\x28\xe2\x82",
    "white_space.txt": b" \t a\r\n\vb\f ",
    "brackets.txt": b"[[[]]] [ ] ]hello",
    "zh.txt": b"zh\0" + "日本 hello".encode(),
    "empty_language.txt": b"\0abc",
}

SPEECH_BODIES = {
    "whole.json": b'{"model": "kelm", "input": "Hello there.", "voice": "alice", "response_format": "pcm",'
                  b' "stream_format": "audio", "speed": 1.5, "language": "de", "seed": 7, "stream": false}',
    "sse.json": b'{"input": "Hi", "voice": {"id": "alice"}, "stream_format": "sse"}',
    "wrong_types.json": b'{"input": 5, "voice": [], "speed": "fast", "seed": -1, "stream": "yes"}',
    "nul_and_blank.json": b'{"input": "a\\u0000b", "voice": "v"} {"input": " \\t "}',
    "nested.json": b'[[[[{"input": {"input": null}}]]]]',
    "utf8.json": '{"input": "日本 😀 é", "voice": "x", "language": "zh"}'.encode(),
    "big_numbers.json": b'{"input": "a", "voice": "v", "speed": 1e309, "seed": 18446744073709551616}',
}

UPLOAD_BODY = (b'--b\r\nContent-Disposition: form-data; name="name"\r\n\r\nbob\r\n'
               b'--b\r\nContent-Disposition: form-data; name="file"; filename="bob.wav"\r\n'
               b'Content-Type: audio/wav\r\n\r\nRIFF\x24\x00\x00\x00WAVE\r\n--b--\r\n')


def http(method, path, body=b"", headers=(), key="fuzz-key"):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    if key is not None:
        lines.append(f"Authorization: Bearer {key}")
    lines += list(headers)
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


SERVER_REQUESTS = {
    "health_without_key.http": http("GET", "/health", key=None),
    "wrong_key.http": http("GET", "/v1/voices", key="fuzz-kez"),
    "lists.http": http("GET", "/v1/models") + http("GET", "/v1/voices") + http("GET", "/metrics"),
    "speech.http": http("POST", "/v1/audio/speech", SPEECH_BODIES["sse.json"].replace(b"alice", b"bob"),
                        ["Content-Type: application/json"]),
    "upload_then_speak.http": http("POST", "/v1/voices", UPLOAD_BODY, ["Content-Type: multipart/form-data; boundary=b"])
    + http("POST", "/v1/audio/speech", b'{"input": "Hi", "voice": "bob", "stream": false}')
    + http("DELETE", "/v1/voices/bob"),
    "bad_names.http": http("DELETE", "/v1/voices/..%2F..%2Fetc") + http("DELETE", "/v1/voices/a.b"),
    "chunked.http": http("POST", "/v1/audio/speech", headers=["Transfer-Encoding: chunked"])
    + b"5\r\n{\"inp\r\n0\r\n\r\n",
    "huge_length.http": http("POST", "/v1/audio/speech", headers=["Content-Length: 99999999999999999999"]),
    "wrong_method.http": http("PUT", "/v1/voices") + http("GET", "/nowhere"),
}

SERVER_CHECKS = {
    "valid_name.txt": b"key\0alice_2-x",
    "dot_names.txt": b"key\0..",
    "bearer.txt": b"s3cret\0Bearer s3cret",
    "bearer_prefix.txt": b"s3cret\0Bearer s3cre",
    "no_key.txt": b"Bearer key",
}


def tokenizer_files():
    with open(os.path.join(FIXTURES, "tokenizer_vocab.json"), "rb") as f:
        fixture = f.read()
    return {
        "fixture_vocab.json": fixture,
        "tiny.json": b'{"model": {"vocab": {"[en]": 3, "[SPACE]": 2, "a": 20, "b": 21}, "merges": ["a b"]}}',
        "merges_as_arrays.json": b'{"model": {"vocab": {"a": 1, "b": 2}, "merges": [["a", "b"]]}}',
        "no_merges.json": b'{"model": {"vocab": {"a": 1}}}',
        "bad_number.json": b'{"model": {"vocab": {"a": -, "b": 99999999999}, "merges": []}}',
    }


def write_all(target, files):
    folder = os.path.join(CORPUS, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())


def archive_files(specs):
    """The bytes of each archive of `specs` (name -> (manifest, records))."""
    files = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, (manifest, records) in specs.items():
            path = os.path.join(tmp, name)
            write_archive(path, manifest, records)
            with open(path, "rb") as f:
                files[name] = f.read()
    return files


def write_server_corpora():
    write_all("fuzz_speech_request", SPEECH_BODIES)
    write_all("fuzz_server_request", SERVER_REQUESTS)
    write_all("fuzz_server_checks", SERVER_CHECKS)


def main():
    write_all("fuzz_wav_reader", WAVS)
    write_all("fuzz_manifest_scan", MANIFESTS)
    write_all("fuzz_archive_reader", archive_files(ARCHIVES))
    voices = archive_files(VOICES)
    voices["truncated.voice"] = voices["small_tensors.voice"][:-40]
    write_all("fuzz_voice_reader", voices)
    write_all("fuzz_tokenizer_load", tokenizer_files())
    write_all("fuzz_tokenizer_encode", TEXTS)
    write_server_corpora()
    return 0


if __name__ == "__main__":
    sys.exit(main())
