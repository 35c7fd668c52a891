#!/usr/bin/python3
"""Converts a PyTorch training checkpoint into a Velunor Kelm weight archive.

The checkpoint is a file written with torch.save: a state dict, or a dict that
holds it under "model" or "state_dict". Every floating-point tensor is written
as contiguous little-endian float32, one data record per tensor, with a flat
JSON manifest; --weights f16, q8 or q4 stores the decoder's layer and code-head
weights packed instead (as [out, in], the library's layout). Before anything is
written the converter checks that every name the library looks for is present
(vocoder convolutions may come as weight-normalised pairs) and exits with
status 1 when some are missing, unless --allow-missing is given.
"""
import argparse
import inspect
import json
import os
import pickle
import sys
import zipfile

import numpy
import torch

# Architecture of the model the library builds.
CONDITIONING_BLOCKS = 6
PERCEIVER_LAYERS = 2
GPT_LAYERS = 30
SPEAKER_STAGES = [(32, 3), (64, 4), (128, 6), (256, 3)]  # (channels, blocks) per stage
HIFI_STAGES = 4
HIFI_KERNELS_PER_STAGE = 3
HIFI_DILATIONS = 3

CONDITIONING_PREFIX = "gpt.conditioning_encoder."
PERCEIVER_PREFIX = "gpt.conditioning_perceiver."
GPT_LAYER_PREFIX = "gpt.gpt.h."
SPEAKER_PREFIX = "hifigan_decoder.speaker_encoder."
VOCODER_PREFIX = "hifigan_decoder.waveform_decoder."
MEL_STATS = "mel_stats"

WEIGHT = ".weight"
WEIGHT_NORM_G = ".parametrizations.weight.original0"
WEIGHT_NORM_V = ".parametrizations.weight.original1"
# Names written by the older torch.nn.utils.weight_norm, renamed to the pair names.
LEGACY_WEIGHT_NORM = {".weight_g": WEIGHT_NORM_G, ".weight_v": WEIGHT_NORM_V}

# Texts that make the library's manifest scanner ignore or misread an entry name.
UNREADABLE_NAME_PARTS = ('"', "\\", "}", "storage_key", "offset", "shape")

FLOAT32_BYTES = 4
# The packed types of --weights: the manifest's dtype for each option.
PACKED_TYPES = {"f16": "float16", "q8": "q8", "q4": "q4"}
Q8_BLOCK = 32
Q8_LIMIT = 127.0
Q4_LIMIT = 7.0
Q4_ZERO_CODE = 8  # the stored code of value 0
# The layers' weights, stored [in, out] in checkpoints; the code head is [out, in].
TRANSPOSED_PARTS = (".attn.c_attn.weight", ".attn.c_proj.weight", ".mlp.c_fc.weight",
                    ".mlp.c_proj.weight")
CODE_HEAD_WEIGHT = "gpt.mel_head.weight"
# The first byte of a pickle (protocol 2 and later), which torch.save's legacy format is.
PICKLE_MARK = b"\x80"
PROGRESS_STEP = 10  # percent between progress lines
EXIT_FAILURE = 1


def weight_and_bias(path):
    return [path + ".weight", path + ".bias"]


def batch_norm(path):
    return weight_and_bias(path) + [path + ".running_mean", path + ".running_var",
                                    path + ".num_batches_tracked"]


def conditioning_names():
    names = weight_and_bias("init")
    for i in range(CONDITIONING_BLOCKS):
        for part in ("norm", "qkv", "proj_out"):
            names += weight_and_bias(f"attn.{i}.{part}")
    return [CONDITIONING_PREFIX + n for n in names]


def perceiver_names():
    names = ["latents"]
    for i in range(PERCEIVER_LAYERS):
        names += [f"layers.{i}.0.{part}.weight" for part in ("to_q", "to_kv", "to_out")]
        for j in range(3):  # feed-forward in, placeholder, out
            names += weight_and_bias(f"layers.{i}.1.{j}")
    names.append("norm.gamma")
    return [PERCEIVER_PREFIX + n for n in names]


def gpt_names():
    names = ["gpt.text_embedding.weight", "gpt.mel_embedding.weight",
             "gpt.text_pos_embedding.emb.weight", "gpt.mel_pos_embedding.emb.weight"]
    for i in range(GPT_LAYERS):
        layer = f"{GPT_LAYER_PREFIX}{i}."
        for part in ("ln_1", "ln_2", "attn.c_attn", "attn.c_proj", "mlp.c_fc", "mlp.c_proj"):
            names += weight_and_bias(layer + part)
    for part in ("gpt.gpt.ln_f", "gpt.final_norm", "gpt.text_head", "gpt.mel_head"):
        names += weight_and_bias(part)
    return names


def speaker_block_names(path, has_downsample):
    names = weight_and_bias(path + ".conv1") + batch_norm(path + ".bn1")
    names += weight_and_bias(path + ".conv2") + batch_norm(path + ".bn2")
    names += weight_and_bias(path + ".se.fc.0") + weight_and_bias(path + ".se.fc.1")
    if has_downsample:
        names += weight_and_bias(path + ".downsample.0") + batch_norm(path + ".downsample.1")
    return names


def speaker_names():
    names = weight_and_bias("conv1") + batch_norm("bn1")
    for stage, (_, blocks) in enumerate(SPEAKER_STAGES):
        for block in range(blocks):
            # Every stage after the first opens with a strided block that changes width.
            names += speaker_block_names(f"layer{stage + 1}.{block}", stage > 0 and block == 0)
    names += weight_and_bias("attention.0") + weight_and_bias("attention.1")
    names += batch_norm("attention.2") + weight_and_bias("attention.3")
    names += weight_and_bias("fc")
    return [SPEAKER_PREFIX + n for n in names]


def vocoder_names():
    names = weight_and_bias("conv_pre") + weight_and_bias("cond_layer")
    for i in range(HIFI_STAGES):
        names += weight_and_bias(f"ups.{i}") + weight_and_bias(f"conds.{i}")
    for block in range(HIFI_STAGES * HIFI_KERNELS_PER_STAGE):
        for convs in ("convs1", "convs2"):
            for j in range(HIFI_DILATIONS):
                names += weight_and_bias(f"resblocks.{block}.{convs}.{j}")
    names.append("conv_post.weight")  # the output convolution has no bias
    return [VOCODER_PREFIX + n for n in names]


def required_names():
    """Every checkpoint name the library looks for, in its loading order."""
    return (conditioning_names() + perceiver_names() + gpt_names() + speaker_names()
            + vocoder_names() + [MEL_STATS])


def weight_norm_pair(name):
    """The (g, v) names that may stand in for a vocoder weight, or None."""
    if not name.startswith(VOCODER_PREFIX) or WEIGHT not in name:
        return None
    base = name[:name.rindex(WEIGHT)]
    return base + WEIGHT_NORM_G, base + WEIGHT_NORM_V


def missing_names(available):
    missing = []
    for name in required_names():
        pair = weight_norm_pair(name)
        if name not in available and not (pair and all(p in available for p in pair)):
            missing.append(name)
    return missing


def is_transposed(name):
    return name.startswith(GPT_LAYER_PREFIX) and name.endswith(TRANSPOSED_PARTS)


def is_packable(name):
    """The tensors the library may keep packed: the layers' four weights and the code head's."""
    return is_transposed(name) or name == CODE_HEAD_WEIGHT


def is_loaded(name, required):
    """Whether the library reads this tensor, directly or as half of a weight-norm pair."""
    if name in required:
        return True
    for suffix in (WEIGHT_NORM_G, WEIGHT_NORM_V):
        if name.endswith(suffix) and name[:-len(suffix)] + WEIGHT in required:
            return True
    return False


def common_prefixes(keys):
    """Every text ending in "." that all keys start with, shortest first."""
    keys = [k for k in keys if isinstance(k, str)]
    prefix = os.path.commonprefix(keys) if keys else ""
    return [prefix[:i + 1] for i, c in enumerate(prefix) if c == "."]


def strip_prefix(state_dict, prefix):
    if not prefix:
        return state_dict
    return {(k[len(prefix):] if isinstance(k, str) and k.startswith(prefix) else k): v
            for k, v in state_dict.items()}


def progress(text):
    print(f"[convert] {text}", file=sys.stderr, flush=True)


def is_torch_file(path):
    """torch.save writes a zip archive (or, before torch 1.6, a pickle)."""
    with open(path, "rb") as f:
        head = f.read(len(PICKLE_MARK))
    return zipfile.is_zipfile(path) or head == PICKLE_MARK


def torch_load(path):
    """Loads with weights_only where this torch has it, so no pickled code runs."""
    if not is_torch_file(path):
        raise ValueError(f"{path} is not a torch checkpoint (neither the zip archive nor the "
                         "pickle that torch.save writes)")
    if "weights_only" in inspect.signature(torch.load).parameters:
        try:
            return torch.load(path, map_location="cpu", weights_only=True)
        except pickle.UnpicklingError as e:
            raise ValueError(f"{e}\n(only tensors, containers, numbers and strings load; "
                             "torch 1.13 also refuses Python floats: re-save the state "
                             "dict alone)") from e
    progress("warning: this torch cannot restrict loading to weights; loading fully")
    return torch.load(path, map_location="cpu")


def state_dict_of(checkpoint):
    if not isinstance(checkpoint, dict):
        raise ValueError(f"checkpoint holds a {type(checkpoint).__name__}, not a dict")
    for member in ("model", "state_dict"):
        if isinstance(checkpoint.get(member), dict):
            progress(f"reading the state dict under '{member}'")
            return checkpoint[member]
    return checkpoint


def renamed_legacy(name):
    for old, new in LEGACY_WEIGHT_NORM.items():
        if name.endswith(old):
            return name[:-len(old)] + new
    return name


def select_tensors(state_dict, required):
    """Splits the state dict into tensors to write and skipped keys with a reason."""
    tensors, skipped = {}, []
    for key, value in state_dict.items():
        name = renamed_legacy(key) if isinstance(key, str) else key
        if not isinstance(value, torch.Tensor):
            skipped.append((key, f"not a tensor ({type(value).__name__})"))
        elif not isinstance(name, str) or any(p in name for p in UNREADABLE_NAME_PARTS):
            skipped.append((key, "name the archive manifest cannot hold"))
        elif value.is_floating_point() or (name in required and not value.is_complex()):
            tensors[name] = value
        else:
            skipped.append((key, f"{value.dtype} tensor not used by the model"))
    return tensors, skipped


def read_mel_stats(path):
    value = torch_load(path)
    if not isinstance(value, torch.Tensor):
        raise ValueError(f"{path} holds a {type(value).__name__}, not a tensor")
    return value


def little_endian_float32(tensor):
    return tensor.detach().to(torch.float32).contiguous().numpy().astype("<f4", copy=False)


def manifest_entry(key, array):
    strides = [s // array.itemsize for s in array.strides]
    return {"storage_key": key, "offset": 0, "shape": list(array.shape),
            "stride": strides, "numel": int(array.size)}


def block_values(matrix, limit):
    """Each row's blocks of 32 [rows, blocks, 32]: the scales (the block's largest
    magnitude / limit) and the values / scale rounded to integers of -limit to limit."""
    rows, cols = matrix.shape
    blocks = matrix.reshape(rows, cols // Q8_BLOCK, Q8_BLOCK)
    scales = (numpy.abs(blocks).max(axis=2) / numpy.float32(limit)).astype("<f4")
    safe = numpy.where(scales > 0, scales, numpy.float32(1))[..., None]
    values = numpy.clip(numpy.rint(blocks / safe), -limit, limit)
    return scales, numpy.where(scales[..., None] > 0, values, 0)


def q8_bytes(matrix):
    """Each row as blocks of 32: a little-endian float32 scale (the block's largest
    magnitude / 127), then the 32 values / scale rounded to signed 8-bit integers."""
    scales, values = block_values(matrix, Q8_LIMIT)
    packed = numpy.empty(scales.shape, dtype=[("scale", "<f4"), ("values", "i1", Q8_BLOCK)])
    packed["scale"] = scales
    packed["values"] = values.astype("i1")
    return packed.tobytes()


def q4_bytes(matrix):
    """Each row as blocks of 32: a little-endian float32 scale (the block's largest
    magnitude / 7), then 16 bytes of 4-bit codes (value + 8): byte k holds element k
    in its low and element k + 16 in its high four bits."""
    scales, values = block_values(matrix, Q4_LIMIT)
    codes = (values + Q4_ZERO_CODE).astype("u1")
    half = Q8_BLOCK // 2
    packed = numpy.empty(scales.shape, dtype=[("scale", "<f4"), ("codes", "u1", half)])
    packed["scale"] = scales
    packed["codes"] = codes[..., :half] | (codes[..., half:] << 4)
    return packed.tobytes()


PACKERS = {"float16": lambda matrix: matrix.astype("<f2").tobytes(), "q8": q8_bytes, "q4": q4_bytes}


def packed_record(name, tensor, dtype):
    """The bytes and manifest entry of a packable weight in `dtype`, as [out, in]."""
    matrix = little_endian_float32(tensor.t() if is_transposed(name) else tensor)
    matrix = numpy.ascontiguousarray(matrix)
    if matrix.ndim != 2 or (dtype != "float16" and matrix.shape[1] % Q8_BLOCK):
        raise ValueError(f"{name}: {list(matrix.shape)} cannot be stored as {dtype}")
    data = PACKERS[dtype](matrix)
    entry = manifest_entry(None, matrix)
    entry["dtype"] = dtype
    return data, entry


def write_archive(path, tensors, packed_dtype=None):
    """Writes one record per tensor and the manifest; returns the data bytes and
    how many tensors were packed."""
    total = sum(t.numel() for t in tensors.values()) * FLOAT32_BYTES
    writer = torch._C.PyTorchFileWriter(path)
    manifest, written, reported, packed = {}, 0, 0, 0
    for index, (name, tensor) in enumerate(tensors.items()):
        key = str(index)
        if packed_dtype and is_packable(name):
            data, entry = packed_record(name, tensor, packed_dtype)
            entry["storage_key"] = key
            writer.write_record("data/" + key, data, len(data))
            packed += 1
        else:
            array = little_endian_float32(tensor)
            data, entry = array, manifest_entry(key, array)
            writer.write_record("data/" + key, array.ctypes.data, array.nbytes)
        manifest[name] = entry
        written += len(data) if isinstance(data, bytes) else data.nbytes
        percent = 100 * written // max(total, 1)
        if percent >= reported + PROGRESS_STEP:
            reported = percent - percent % PROGRESS_STEP
            progress(f"writing: {reported}% ({written >> 20} of {total >> 20} MiB)")
    text = json.dumps(manifest, indent=1, ensure_ascii=False).encode("utf-8")
    writer.write_record("manifest.json", text, len(text))
    writer.write_end_of_file()
    return written, packed


def print_list(label, items):
    print(f"{label}: {len(items)}")
    for item in items:
        print(f"  {item}")


def print_summary(output, count, written, skipped, missing, unused, packed=None):
    print(f"archive: {output or '(not written)'}")
    print(f"tensors written: {count}")
    if packed:
        print(f"packed: {packed[1]} as {packed[0]}")
    print(f"bytes: {written}")
    print_list("skipped keys", [f"{key}: {reason}" for key, reason in skipped])
    print_list("unused tensors", unused)
    print_list("missing names", missing)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("checkpoint", help="checkpoint file written with torch.save")
    parser.add_argument("output", help="weight archive to write")
    parser.add_argument("--mel-stats", metavar="FILE",
                        help="mel normalisation statistics (a tensor saved with torch.save)")
    parser.add_argument("--allow-missing", action="store_true",
                        help="write the archive even when names the library loads are missing")
    parser.add_argument("--weights", choices=["f32", "f16", "q8", "q4"], default="f32",
                        help="type of the decoder's layer and code-head weights (default f32)")
    parser.add_argument("--strip-prefix", metavar="PREFIX", default="",
                        help="remove PREFIX (e.g. 'module.') from every key that starts with it")
    return parser.parse_args(argv)


def hint_common_prefix(state_dict, required, missing):
    """When most names are missing because every key carries one prefix, says so."""
    if len(missing) * 2 <= len(required):
        return
    best, found = "", 0
    for prefix in common_prefixes(state_dict.keys()):
        count = sum(1 for k in strip_prefix(state_dict, prefix) if is_loaded(renamed_legacy(k), required))
        if count > found:
            best, found = prefix, count
    prefix = best
    if found:
        progress(f"every key starts with '{prefix}': --strip-prefix {prefix} removes it "
                 f"({found} more names would be found)")


def convert(args):
    required = set(required_names())
    progress(f"loading {args.checkpoint}")
    state_dict = strip_prefix(state_dict_of(torch_load(args.checkpoint)), args.strip_prefix)
    tensors, skipped = select_tensors(state_dict, required)
    if args.mel_stats:
        tensors[MEL_STATS] = read_mel_stats(args.mel_stats)
    missing = missing_names(tensors)
    unused = [name for name in tensors if not is_loaded(name, required)]
    if missing:
        hint_common_prefix(state_dict, required, missing)
    if missing and not args.allow_missing:
        print_summary(None, 0, 0, skipped, missing, unused)
        progress("nothing written: names are missing (--allow-missing writes anyway)")
        return EXIT_FAILURE
    packed_dtype = PACKED_TYPES.get(args.weights)
    # Written aside and moved into place, so a failed run leaves no half archive.
    partial = args.output + ".partial"
    try:
        written, packed = write_archive(partial, tensors, packed_dtype)
        os.replace(partial, args.output)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    print_summary(args.output, len(tensors), written, skipped, missing, unused,
                  (packed_dtype, packed) if packed_dtype else None)
    return 0


def main(argv=None):
    args = parse_args(argv)
    try:
        return convert(args)
    except Exception as e:  # noqa: BLE001 - torch.load raises many kinds for bad files
        progress(f"error: {type(e).__name__}: {e}")
        return EXIT_FAILURE


if __name__ == "__main__":
    sys.exit(main())
