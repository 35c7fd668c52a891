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


Q8_BLOCK = 32
Q8_BLOCK_BYTES = 4 + Q8_BLOCK


def _values(data, entry):
    """The entry's elements as float32, decoded by its "dtype" (float32 when absent)."""
    dtype, count, offset = entry.get("dtype", "float32"), entry["numel"], entry["offset"]
    if dtype == "float32":
        return numpy.frombuffer(data, dtype="<f4", count=count, offset=4 * offset)
    if dtype == "float16":
        return numpy.frombuffer(data, dtype="<f2", count=count, offset=2 * offset).astype("<f4")
    assert dtype == "q8", dtype
    blocks = numpy.frombuffer(data, dtype=numpy.uint8, count=count // Q8_BLOCK * Q8_BLOCK_BYTES,
                              offset=offset // Q8_BLOCK * Q8_BLOCK_BYTES).reshape(-1, Q8_BLOCK_BYTES)
    scales = blocks[:, :4].copy().view("<f4")
    return (blocks[:, 4:].view(numpy.int8).astype("<f4") * scales).reshape(-1)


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
