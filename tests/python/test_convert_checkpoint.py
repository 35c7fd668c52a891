"""The checkpoint converter: name checks, tensor conversion, safe loading, and a
full-size checkpoint that the library loads completely and speaks with."""
import os
import subprocess

import numpy
import pytest
import torch
from torch.nn.utils import parametrize

import convert_checkpoint
import kelm
from archive_reader import read_archive, read_manifest, read_record
from conftest import BUILD_DIR, CONVERTER, FAST_SPEED, PYTHON, TEXT, seed

VOCODER = "hifigan_decoder.waveform_decoder."
PAIR_G = ".parametrizations.weight.original0"
PAIR_V = ".parametrizations.weight.original1"

FULL_COUNT_LINES = [
    "[kelm] ConditioningEncoder: 38/38 weights",
    "[kelm] PerceiverResampler: 20/20 weights",
    "[kelm] GPTDecoder: 372/372 weights",
    "[kelm] SpeakerEncoder: 218 weights loaded",
    "[kelm] HifiDecoder: 165/165 weights",
]
# Folding g and v back into a weight is exact up to float32 rounding.
FOLDING_TOLERANCE = 1e-4


def run_converter(*args):
    return subprocess.run([PYTHON, str(CONVERTER), *map(str, args)], capture_output=True,
                          text=True, check=False)


def summary_count(stdout, label):
    line = next(line for line in stdout.splitlines() if line.startswith(label + ":"))
    return int(line.split(":")[1])


def listed_under(stdout, label):
    """The indented names listed after a summary line."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(label + ":")) + 1
    names = []
    for line in lines[start:]:
        if not line.startswith("  "):
            break
        names.append(line.strip().split(":")[0])
    return names


class WeightNorm(torch.nn.Module):
    """Weight normalisation along dimension 0 as a parametrization: the module keeps
    (g, v) and sees v * g / |v|, as newer torch's weight_norm does."""

    @staticmethod
    def _norm(v):
        return v.norm(2, dim=list(range(1, v.dim())), keepdim=True)

    def forward(self, g, v):
        return v * (g / self._norm(v))

    def right_inverse(self, weight):
        return self._norm(weight), weight


def weight_norm_entries(name, weight):
    """The state-dict entries torch writes for a vocoder convolution whose weight is
    weight-normalised through a parametrization."""
    is_transposed = ".ups." in name
    conv_type = torch.nn.ConvTranspose1d if is_transposed else torch.nn.Conv1d
    in_channels, out_channels = ((weight.shape[0], weight.shape[1]) if is_transposed
                                 else (weight.shape[1], weight.shape[0]))
    conv = conv_type(in_channels, out_channels, weight.shape[2], bias=False)
    with torch.no_grad():
        conv.weight.copy_(weight)
    parametrize.register_parametrization(conv, "weight", WeightNorm())
    base = name[:-len(".weight")]
    return {f"{base}.{key}": value.detach().clone() for key, value in conv.state_dict().items()}


def state_dict_from_archive(tensors):
    """A training-style state dict from an archive's tensors: archive pairs folded,
    then every vocoder convolution saved through the weight-norm parametrization."""
    folded = {}
    for name, value in tensors.items():
        if name.endswith(PAIR_V):
            base = name[:-len(PAIR_V)]
            folded[base + ".weight"] = WeightNorm()(tensors[base + PAIR_G], value)
        elif not name.endswith(PAIR_G):
            folded[name] = value
    state = {}
    for name, value in folded.items():
        if name.startswith(VOCODER) and value.dim() == 3:
            state.update(weight_norm_entries(name, value))
        else:
            state[name] = value
    return state


def test_required_names_are_exactly_what_the_library_loads(demo_model):
    # The demo archive is written from the library's own module tree.
    archive_names = set(read_manifest(demo_model[0]))
    satisfied_by = set()
    for name in convert_checkpoint.required_names():
        pair = convert_checkpoint.weight_norm_pair(name)
        satisfied_by.update([name] if name in archive_names or not pair else pair)
    assert satisfied_by == archive_names


@pytest.fixture(scope="module")
def full_conversion(demo_model, tmp_path_factory):
    """A full-size checkpoint made from the demo archive, converted."""
    folder = tmp_path_factory.mktemp("full")
    tensors = read_archive(demo_model[0])
    torch.save(tensors.pop("mel_stats"), folder / "mel_stats.pt")
    state = state_dict_from_archive(tensors)
    del tensors
    # A causal-mask buffer as GPT-2 checkpoints carry it: not a weight, skipped.
    state["gpt.gpt.h.0.attn.bias"] = torch.ones(1, 1, 8, 8, dtype=torch.bool)
    torch.save({"model": state, "epoch": 3}, folder / "checkpoint.pt")
    del state
    result = run_converter(folder / "checkpoint.pt", folder / "converted.kelm",
                           "--mel-stats", folder / "mel_stats.pt")
    (folder / "checkpoint.pt").unlink()
    assert result.returncode == 0, result.stderr
    yield folder / "converted.kelm", result
    (folder / "converted.kelm").unlink()


def test_full_checkpoint_converts_with_weight_norm_pair_names(full_conversion):
    archive, result = full_conversion
    names = read_manifest(archive)
    assert f"{VOCODER}conv_pre{PAIR_G}" in names
    assert f"{VOCODER}ups.0{PAIR_V}" in names
    assert not any(name.startswith(VOCODER) and name.endswith(".weight") for name in names)
    assert summary_count(result.stdout, "missing names") == 0
    assert listed_under(result.stdout, "skipped keys") == ["gpt.gpt.h.0.attn.bias"]
    assert summary_count(result.stdout, "tensors written") == len(names)
    assert "100%" in result.stderr


def synthesise(model, vocab, library, reference_wav):
    seed(11)
    with kelm.Model(model, vocab, library) as m:
        return m.tts(TEXT, reference_wav, speed=FAST_SPEED)


def test_library_loads_converted_archive_fully_and_speaks_the_same(
        full_conversion, demo_model, library, reference_wav, caplog):
    converted, _ = full_conversion
    _, vocab = demo_model
    with caplog.at_level("INFO", logger="kelm"):
        from_converted = synthesise(str(converted), vocab, library, reference_wav)
    loading_lines = [r.getMessage() for r in caplog.records if r.name == "kelm"]
    for line in FULL_COUNT_LINES:
        assert line in loading_lines
    assert not [line for line in loading_lines if "mismatch" in line]
    assert "[kelm] mel_stats: [80]" in loading_lines

    from_original = synthesise(demo_model[0], vocab, library, reference_wav)
    assert from_converted.shape == from_original.shape
    numpy.testing.assert_allclose(from_converted, from_original, atol=FOLDING_TOLERANCE)


# Small checkpoints: each case is one state-dict entry and what the archive must hold.
CONVERSION_CASES = [
    # name, stored value, expected archive value (None: skipped)
    ("double", torch.tensor([1.5, -2.25], dtype=torch.float64), [1.5, -2.25]),
    ("half", torch.tensor([0.5, 3.0], dtype=torch.float16), [0.5, 3.0]),
    ("bfloat", torch.tensor([2.0], dtype=torch.bfloat16), [2.0]),
    ("scalar", torch.tensor(4.0), 4.0),
    ("transposed_view", torch.arange(6.0).reshape(2, 3).t(), [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]),
    (f"{convert_checkpoint.SPEAKER_PREFIX}bn1.num_batches_tracked", torch.tensor(7), 7.0),
    ("step_counter", torch.tensor(7), None),
    ("mask", torch.ones(2, dtype=torch.bool), None),
    ("layer.offset_scale", torch.ones(2), None),
    ("notes", "trained for the demo", None),
]


@pytest.fixture(scope="module")
def small_conversion(tmp_path_factory):
    folder = tmp_path_factory.mktemp("small")
    torch.save({"state_dict": {name: value for name, value, _ in CONVERSION_CASES}},
               folder / "checkpoint.pt")
    result = run_converter(folder / "checkpoint.pt", folder / "small.kelm", "--allow-missing")
    assert result.returncode == 0, result.stderr
    return folder / "small.kelm", result


@pytest.mark.parametrize("name,stored,expected", CONVERSION_CASES, ids=[c[0] for c in CONVERSION_CASES])
def test_tensor_conversion(small_conversion, name, stored, expected):
    archive, result = small_conversion
    tensors = read_archive(archive)
    if expected is None:
        assert name not in tensors
        assert name in listed_under(result.stdout, "skipped keys")
    else:
        assert torch.equal(tensors[name], torch.tensor(expected, dtype=torch.float32))


def test_library_reads_the_written_archive(small_conversion, library):
    archive, result = small_conversion
    assert kelm.archive_tensor_count(archive, library) == summary_count(result.stdout,
                                                                      "tensors written")


@pytest.mark.parametrize("wrap", [lambda s: s, lambda s: {"model": s, "epoch": 1},
                                  lambda s: {"state_dict": s}], ids=["plain", "model", "state_dict"])
def test_state_dict_is_found_in_each_checkpoint_layout(tmp_path, wrap):
    state = {"gpt.mel_head.bias": torch.arange(3.0)}
    torch.save(wrap(state), tmp_path / "checkpoint.pt")
    result = run_converter(tmp_path / "checkpoint.pt", tmp_path / "out.kelm", "--allow-missing")
    assert result.returncode == 0, result.stderr
    assert list(read_archive(tmp_path / "out.kelm")) == ["gpt.mel_head.bias"]


def test_missing_names_fail_unless_allowed(tmp_path):
    present = f"{convert_checkpoint.GPT_LAYER_PREFIX}29.mlp.c_proj.weight"
    torch.save({present: torch.zeros(4096, 1024)}, tmp_path / "checkpoint.pt")
    output = tmp_path / "out.kelm"

    refused = run_converter(tmp_path / "checkpoint.pt", output)
    assert refused.returncode != 0
    assert not output.exists() and not list(tmp_path.glob("*.partial"))
    missing = listed_under(refused.stdout, "missing names")
    assert present not in missing
    assert "gpt.conditioning_perceiver.latents" in missing
    assert "mel_stats" in missing

    allowed = run_converter(tmp_path / "checkpoint.pt", output, "--allow-missing")
    assert allowed.returncode == 0
    assert listed_under(allowed.stdout, "missing names") == missing
    assert list(read_archive(output)) == [present]


@pytest.mark.parametrize("style", ["parametrization", "legacy"])
def test_weight_norm_pair_stands_in_for_a_vocoder_weight(tmp_path, style):
    name = f"{VOCODER}resblocks.4.convs2.1.weight"
    weight = torch.randn(128, 128, 7)
    if style == "parametrization":
        state = weight_norm_entries(name, weight)
    else:
        conv = torch.nn.utils.weight_norm(torch.nn.Conv1d(128, 128, 7, bias=False))
        state = {name[:-len("weight")] + key: value for key, value in conv.state_dict().items()}
        weight = conv.weight.detach()
    torch.save(state, tmp_path / "checkpoint.pt")
    result = run_converter(tmp_path / "checkpoint.pt", tmp_path / "out.kelm", "--allow-missing")
    assert result.returncode == 0, result.stderr
    assert name not in listed_under(result.stdout, "missing names")

    tensors = read_archive(tmp_path / "out.kelm")
    base = name[:-len(".weight")]
    g, v = tensors[base + PAIR_G], tensors[base + PAIR_V]
    assert g.shape == (128, 1, 1)
    norms = torch.sqrt((v.double() ** 2).sum(dim=(1, 2), keepdim=True))
    torch.testing.assert_close((v.double() * g.double() / norms).float(), weight)


def test_mel_stats_file_is_written_as_mel_stats(tmp_path):
    stats = torch.linspace(1.0, 3.0, 80)
    torch.save(stats, tmp_path / "stats.pt")
    torch.save({}, tmp_path / "checkpoint.pt")
    result = run_converter(tmp_path / "checkpoint.pt", tmp_path / "out.kelm", "--allow-missing",
                           "--mel-stats", tmp_path / "stats.pt")
    assert result.returncode == 0, result.stderr
    assert torch.equal(read_archive(tmp_path / "out.kelm")["mel_stats"], stats)
    assert "mel_stats" not in listed_under(result.stdout, "missing names")


class CreatesFile:
    """Unpickling this runs a command: a checkpoint must never get that far."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


@pytest.mark.parametrize("where", ["checkpoint", "mel_stats"])
def test_pickled_code_is_never_run(tmp_path, where):
    marker = tmp_path / "code-ran"
    torch.save(CreatesFile(marker), tmp_path / "payload.pt")
    torch.save({"model": {"gpt.mel_head.bias": torch.zeros(3)}}, tmp_path / "checkpoint.pt")
    checkpoint = tmp_path / ("payload.pt" if where == "checkpoint" else "checkpoint.pt")
    result = run_converter(checkpoint, tmp_path / "out.kelm", "--allow-missing",
                           "--mel-stats", tmp_path / "payload.pt")
    assert result.returncode != 0
    assert not marker.exists()
    assert not (tmp_path / "out.kelm").exists()
    # The payload is live: an unrestricted load does run it.
    torch.load(tmp_path / "payload.pt")
    assert marker.exists()


LAYER_WEIGHT = f"{convert_checkpoint.GPT_LAYER_PREFIX}0.attn.c_attn.weight"


@pytest.mark.parametrize("option,dtype", [("f16", "float16"), ("q8", "q8"), ("q4", "q4")])
def test_packed_weights_are_stored_out_by_in_in_their_type(tmp_path, option, dtype):
    torch.manual_seed(2)
    layer = torch.randn(64, 96) * torch.logspace(-4, 1, 64)[:, None]  # [in, out] as checkpoints keep it
    head = torch.randn(5, 64)
    bias = torch.randn(96)
    torch.save({LAYER_WEIGHT: layer, "gpt.mel_head.weight": head,
                f"{convert_checkpoint.GPT_LAYER_PREFIX}0.attn.c_attn.bias": bias},
               tmp_path / "checkpoint.pt")
    result = run_converter(tmp_path / "checkpoint.pt", tmp_path / "out.kelm", "--allow-missing",
                           "--weights", option)
    assert result.returncode == 0, result.stderr
    assert f"packed: 2 as {dtype}" in result.stdout
    manifest = read_manifest(tmp_path / "out.kelm")
    assert manifest[LAYER_WEIGHT]["dtype"] == dtype
    assert manifest[LAYER_WEIGHT]["shape"] == [96, 64]
    assert "dtype" not in manifest[f"{convert_checkpoint.GPT_LAYER_PREFIX}0.attn.c_attn.bias"]

    tensors = read_archive(tmp_path / "out.kelm")
    assert torch.equal(tensors[f"{convert_checkpoint.GPT_LAYER_PREFIX}0.attn.c_attn.bias"], bias)
    for name, expected in ((LAYER_WEIGHT, layer.t()), ("gpt.mel_head.weight", head)):
        if dtype == "float16":
            assert torch.equal(tensors[name], expected.half().float())
        else:
            limit = 127 if dtype == "q8" else 7
            blocks = expected.reshape(expected.shape[0], -1, 32)
            bound = blocks.abs().amax(-1, keepdim=True) / limit / 2 * (1 + 1e-5)
            assert ((tensors[name].reshape(blocks.shape) - blocks).abs() <= bound).all()


def test_block_packed_bytes_are_those_kelm_quantize_writes(tmp_path):
    torch.manual_seed(3)
    layer = torch.randn(64, 96) * torch.logspace(-4, 1, 64)[:, None]
    layer[5] = 0  # a zero block
    torch.save({LAYER_WEIGHT: layer}, tmp_path / "checkpoint.pt")
    for weights in ("f32", "q8", "q4"):
        result = run_converter(tmp_path / "checkpoint.pt", tmp_path / f"{weights}.kelm", "--allow-missing",
                               "--weights", weights)
        assert result.returncode == 0, result.stderr
    for option in ("q8", "q4"):
        tool = tmp_path / f"tool-{option}.kelm"
        quantized = subprocess.run([str(BUILD_DIR / "tools" / "kelm-quantize"), str(tmp_path / "f32.kelm"),
                                    str(tool), "--weights", option], capture_output=True, text=True)
        assert quantized.returncode == 0, quantized.stderr
        assert read_record(tmp_path / f"{option}.kelm", LAYER_WEIGHT) == read_record(tool, LAYER_WEIGHT), option


def test_unused_float_tensors_are_listed(tmp_path):
    torch.save({"gpt.mel_head.bias": torch.zeros(3), "extra.scale": torch.ones(2),
                f"{VOCODER}conv_pre{PAIR_G}": torch.ones(4, 1, 1)}, tmp_path / "checkpoint.pt")
    result = run_converter(tmp_path / "checkpoint.pt", tmp_path / "out.kelm", "--allow-missing")
    assert result.returncode == 0, result.stderr
    assert listed_under(result.stdout, "unused tensors") == ["extra.scale"]
    assert "extra.scale" in read_archive(tmp_path / "out.kelm")


def test_a_common_key_prefix_is_named_and_can_be_stripped(tmp_path):
    torch.save({"module.gpt.mel_head.bias": torch.zeros(3), "module.gpt.mel_head.weight": torch.zeros(3, 2)},
               tmp_path / "checkpoint.pt")
    hinted = run_converter(tmp_path / "checkpoint.pt", tmp_path / "out.kelm")
    assert hinted.returncode != 0
    assert "every key starts with 'module.': --strip-prefix module. removes it" in hinted.stderr

    stripped = run_converter(tmp_path / "checkpoint.pt", tmp_path / "out.kelm", "--allow-missing",
                             "--strip-prefix", "module.")
    assert stripped.returncode == 0, stripped.stderr
    assert sorted(read_archive(tmp_path / "out.kelm")) == ["gpt.mel_head.bias", "gpt.mel_head.weight"]
    assert "--strip-prefix" not in stripped.stderr


def test_a_file_that_is_no_checkpoint_is_named_so(tmp_path):
    (tmp_path / "notes.txt").write_text("not a checkpoint\n")
    result = run_converter(tmp_path / "notes.txt", tmp_path / "out.kelm", "--allow-missing")
    assert result.returncode != 0
    assert "is not a torch checkpoint" in result.stderr
    assert not (tmp_path / "out.kelm").exists()
