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


def read_archive(path):
    """Every tensor of an archive by name, as float32 torch tensors."""
    with zipfile.ZipFile(path) as archive:
        records = _records(archive)
        manifest = json.loads(archive.read(records["manifest.json"]))
        tensors = {}
        for name, entry in manifest.items():
            data = archive.read(records["data/" + entry["storage_key"]])
            flat = numpy.frombuffer(data, dtype="<f4", count=entry["numel"],
                                    offset=4 * entry["offset"])
            tensors[name] = torch.from_numpy(flat.reshape(entry["shape"]).copy())
        return tensors
