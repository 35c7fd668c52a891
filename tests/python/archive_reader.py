"""Reads weight archives with zipfile and json alone, independent of the writers."""
import json
import zipfile

import numpy
import torch


def _records(archive):
    """Record name (without the archive's top-level folder) to zip entry name."""
    return {name.split("/", 1)[1]: name for name in archive.namelist() if "/" in name}


def read_manifest(path):
    with zipfile.ZipFile(path) as archive:
        records = _records(archive)
        return json.loads(archive.read(records["manifest.json"]))


def read_record(path, name):
    """The bytes of the record that holds the named entry."""
    with zipfile.ZipFile(path) as archive:
        records = _records(archive)
        entry = json.loads(archive.read(records["manifest.json"]))[name]
        return archive.read(records["data/" + entry["storage_key"]])


Q8_BLOCK = 32
Q8_BLOCK_BYTES = 4 + Q8_BLOCK
Q4_BLOCK_BYTES = 4 + Q8_BLOCK // 2
Q4_ZERO_CODE = 8


def _values(data, entry):
    """The entry's elements as float32, decoded by its "dtype" (float32 when absent)."""
    dtype, count, offset = entry.get("dtype", "float32"), entry["numel"], entry["offset"]
    if dtype == "float32":
        return numpy.frombuffer(data, dtype="<f4", count=count, offset=4 * offset)
    if dtype == "float16":
        return numpy.frombuffer(data, dtype="<f2", count=count, offset=2 * offset).astype("<f4")
    assert dtype in ("q8", "q4"), dtype
    block_bytes = Q8_BLOCK_BYTES if dtype == "q8" else Q4_BLOCK_BYTES
    blocks = numpy.frombuffer(data, dtype=numpy.uint8, count=count // Q8_BLOCK * block_bytes,
                              offset=offset // Q8_BLOCK * block_bytes).reshape(-1, block_bytes)
    scales = blocks[:, :4].copy().view("<f4")
    if dtype == "q8":
        values = blocks[:, 4:].view(numpy.int8)
    else:  # byte k: element k in the low, element k + 16 in the high four bits
        codes = blocks[:, 4:]
        values = numpy.concatenate([codes & 0x0F, codes >> 4], axis=1).astype(numpy.int8) - Q4_ZERO_CODE
    return (values.astype("<f4") * scales).reshape(-1)


def read_archive(path):
    """Every tensor of an archive by name, as float32 torch tensors."""
    with zipfile.ZipFile(path) as archive:
        records = _records(archive)
        manifest = json.loads(archive.read(records["manifest.json"]))
        tensors = {}
        for name, entry in manifest.items():
            data = archive.read(records["data/" + entry["storage_key"]])
            tensors[name] = torch.from_numpy(_values(data, entry).reshape(entry["shape"]).copy())
        return tensors
