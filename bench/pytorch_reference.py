"""The whole synthesis of one sentence in plain PyTorch, on the same weight archive and
with the same layers as the library, for a fair comparison of its speed.

usage: pytorch_reference.py MODEL.kelm [--codes N] [--text-tokens N] [--threads N]

The reference voice is the bench's 6 s test signal. The text is stood in for by a fixed
token sequence of the bench sentence's length (the tokenizer costs nothing next to the
networks). Generation uses the library's sampling settings and makes exactly --codes
codes (the stop code is ignored), so that the work matches a library run with as many
codes. Prints the time of each stage and the real-time factor (synthesis seconds per
second of audio).
"""
import json
import math
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, __file__.rsplit("/", 2)[0] + "/tests/fixtures")
import hifigan_reference  # noqa: E402
import speaker_encoder_reference  # noqa: E402

WIDTH, HEADS, LAYERS = 1024, 16, 30
TEXT_START, TEXT_END, AUDIO_START, AUDIO_STOP = 261, 0, 1024, 1025
TEMPERATURE, TOP_K, TOP_P, PENALTY = 0.75, 50, 0.85, 5.0
CHUNK = 132300
REFERENCE_RATE, REFERENCE_SECONDS = 22050, 6.0
GPT_MEL = dict(rate=22050, n_fft=2048, hop=256, win=1024, n_mels=80, area_norm=True, floor=1e-5)
SPEAKER_MEL = dict(rate=16000, n_fft=512, hop=160, win=400, n_mels=64, area_norm=False, floor=1e-6)


def load_archive(path):
    reader = torch._C.PyTorchFileReader(path)
    manifest_name = next(r for r in reader.get_all_records() if "manifest.json" in r)
    manifest = json.loads(bytes(reader.get_record(manifest_name)).decode())
    tensors = {}
    for name, meta in manifest.items():
        data = torch.frombuffer(bytearray(reader.get_record("data/" + meta["storage_key"])),
                                dtype=torch.float32)
        tensors[name] = data[meta["offset"]:meta["offset"] + meta["numel"]].view(meta["shape"])
    return tensors


def with_prefix(tensors, prefix):
    return {k[len(prefix):]: v for k, v in tensors.items() if k.startswith(prefix)}


def fold_weight_norm(p):
    for name in [k for k in p if k.endswith(".parametrizations.weight.original0")]:
        base = name[: -len(".parametrizations.weight.original0")]
        g, v = p.pop(name), p.pop(base + ".parametrizations.weight.original1")
        p[base + ".weight"] = v * (g / v.norm(2, dim=list(range(1, v.dim())), keepdim=True))
    return p


def reference_voice():
    """The bench's test signal: five harmonics of a 140 Hz voice with vibrato."""
    t = np.arange(int(REFERENCE_SECONDS * REFERENCE_RATE)) / REFERENCE_RATE
    phase = np.cumsum(2 * np.pi * (140 + 20 * np.sin(2 * np.pi * 3 * t)) / REFERENCE_RATE)
    voice = sum(np.sin(h * phase) / h for h in range(1, 6)) * 0.2
    return torch.from_numpy(voice.astype(np.float32))


def resample(x, src, dst):
    return F.interpolate(x[None, None], size=len(x) * dst // src, mode="linear",
                         align_corners=False)[0, 0]


def filterbank(c):
    mel_max = 2595 * math.log10(1 + 8000 / 700)
    hz = 700 * (10 ** (torch.linspace(0, mel_max, c["n_mels"] + 2) / 2595) - 1)
    bins = torch.floor(hz * (c["n_fft"] + 1) / c["rate"]).long()
    k = torch.arange(c["n_fft"] // 2 + 1)
    fb = torch.zeros(c["n_mels"], len(k))
    for m in range(c["n_mels"]):
        lo, mid, hi = bins[m].item(), bins[m + 1].item(), bins[m + 2].item()
        fb[m] = torch.where((k >= lo) & (k < mid), (k - lo) / max(mid - lo, 1), fb[m])
        fb[m] = torch.where((k >= mid) & (k < hi), (hi - k) / max(hi - mid, 1), fb[m])
        if c["area_norm"]:
            fb[m] *= 2 / (hz[m + 2] - hz[m])
    return fb


def log_mel(x, c):
    padded = F.pad(x[None], (c["n_fft"] // 2, c["n_fft"] // 2))[0]
    stft = torch.stft(padded, c["n_fft"], c["hop"], c["win"], torch.hann_window(c["win"]),
                      center=False, return_complex=True)
    return torch.log(torch.clamp(filterbank(c) @ stft.abs().pow(2), min=c["floor"]))[None]


def conditioning_encoder(p, mel):
    x = F.conv1d(mel, p["init.weight"], p["init.bias"])
    for i in range(6):
        b = f"attn.{i}."
        x = F.group_norm(x, 32, p[b + "norm.weight"], p[b + "norm.bias"])
        q, k, v = F.conv1d(x, p[b + "qkv.weight"], p[b + "qkv.bias"]).view(1, 3, 16, 64, -1).unbind(1)
        w = torch.softmax(q.transpose(-2, -1) @ k / 8.0, -1)
        x = x + F.conv1d((w @ v.transpose(-2, -1)).transpose(-2, -1).reshape(1, WIDTH, -1),
                         p[b + "proj_out.weight"], p[b + "proj_out.bias"])
    return x


def perceiver(p, context):
    lat = p["latents"][None]
    for i in range(2):
        b = f"layers.{i}."
        kv_in = torch.cat([lat, context], 1)
        q = (lat @ p[b + "0.to_q.weight"].T).view(1, -1, 8, 64).transpose(1, 2)
        k, v = (kv_in @ p[b + "0.to_kv.weight"].T).chunk(2, -1)
        k, v = (t.reshape(1, -1, 8, 64).transpose(1, 2) for t in (k, v))
        o = (torch.softmax(q @ k.transpose(-2, -1) / 8.0, -1) @ v).transpose(1, 2).reshape(1, -1, 512)
        lat = lat + o @ p[b + "0.to_out.weight"].T
        a, g = F.linear(lat, p[b + "1.0.weight"], p[b + "1.0.bias"]).chunk(2, -1)
        lat = lat + F.linear(a * F.gelu(g), p[b + "1.2.weight"], p[b + "1.2.bias"])
    lat = lat / lat.norm(dim=-1, keepdim=True).clamp(min=1e-12) * math.sqrt(WIDTH) * p["norm.gamma"]
    return lat.transpose(1, 2)


class Decoder:
    def __init__(self, t):
        self.t = t
        self.layers = [with_prefix(t, f"gpt.gpt.h.{i}.") for i in range(LAYERS)]

    def norm(self, x, name):
        return F.layer_norm(x, (WIDTH,), self.t[name + ".weight"], self.t[name + ".bias"])

    def layer(self, p, x, cache):
        h = F.layer_norm(x, (WIDTH,), p["ln_1.weight"], p["ln_1.bias"])
        q, k, v = (z.view(1, -1, HEADS, 64).transpose(1, 2) for z in
                   torch.addmm(p["attn.c_attn.bias"], h[0], p["attn.c_attn.weight"]).split(WIDTH, -1))
        if cache is not None:
            if "k" in cache:
                k, v = torch.cat([cache["k"], k], 2), torch.cat([cache["v"], v], 2)
            cache["k"], cache["v"] = k, v
        s = q @ k.transpose(-2, -1) * 0.125
        if q.shape[2] > 1:
            s = s.masked_fill(torch.ones(q.shape[2], k.shape[2], dtype=torch.bool)
                              .tril(k.shape[2] - q.shape[2]).logical_not(), -1e9)
        a = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(1, -1, WIDTH)
        x = x + torch.addmm(p["attn.c_proj.bias"], a[0], p["attn.c_proj.weight"])
        h = F.layer_norm(x, (WIDTH,), p["ln_2.weight"], p["ln_2.bias"])
        h = F.gelu(torch.addmm(p["mlp.c_fc.bias"], h[0], p["mlp.c_fc.weight"]), approximate="tanh")
        return x + torch.addmm(p["mlp.c_proj.bias"], h, p["mlp.c_proj.weight"])

    def run(self, x, caches):
        for i, p in enumerate(self.layers):
            x = self.layer(p, x, None if caches is None else caches[i])
        return self.norm(x, "gpt.gpt.ln_f")

    def prompt(self, cond, tokens, codes):
        t = self.t
        text = torch.tensor([TEXT_START] + tokens + [TEXT_END])
        audio = torch.tensor([AUDIO_START] + codes)
        return torch.cat([cond.transpose(1, 2)[0],
                          t["gpt.text_embedding.weight"][text] + t["gpt.text_pos_embedding.emb.weight"][:len(text)],
                          t["gpt.mel_embedding.weight"][audio] + t["gpt.mel_pos_embedding.emb.weight"][:len(audio)]])[None]

    def sample(self, h, history):
        scores = F.linear(self.norm(h[0, -1], "gpt.final_norm"), self.t["gpt.mel_head.weight"],
                          self.t["gpt.mel_head.bias"]).clone()
        for c in history:
            scores[c] = scores[c] * PENALTY if scores[c] < 0 else scores[c] / PENALTY
        scores = scores / TEMPERATURE
        scores[scores < torch.topk(scores, TOP_K).values[-1]] = -math.inf
        ordered, order = scores.sort(descending=True)
        probs = torch.softmax(ordered, -1)
        scores[order[(probs.cumsum(-1) - probs) > TOP_P]] = -math.inf
        return int(torch.multinomial(torch.softmax(scores, -1), 1))

    def generate(self, cond, tokens, count):
        caches = [{} for _ in range(LAYERS)]
        codes = [self.sample(self.run(self.prompt(cond, tokens, []), caches), [])]
        t = self.t
        while len(codes) < count:
            x = t["gpt.mel_embedding.weight"][codes[-1]] + t["gpt.mel_pos_embedding.emb.weight"][len(codes)]
            codes.append(self.sample(self.run(x.view(1, 1, WIDTH), caches), codes))
        return codes

    def latents(self, cond, tokens, codes):
        h = self.run(self.prompt(cond, tokens, codes + [AUDIO_STOP]), None)
        h = self.norm(h[:, 32:], "gpt.final_norm")
        return h[:, len(tokens) + 2:h.shape[1] - 5]


def pre_emphasis(x):
    return torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])


def conditioning(t, audio):
    cond_p = with_prefix(t, "gpt.conditioning_encoder.")
    perc_p = with_prefix(t, "gpt.conditioning_perceiver.")
    a22 = resample(audio, REFERENCE_RATE, 22050)
    chunks = min(max(len(a22) // CHUNK, 1), 4)
    total = 0
    for i in range(chunks):
        mel = log_mel(a22[i * CHUNK:(i + 1) * CHUNK], GPT_MEL) / t["mel_stats"].view(1, -1, 1)
        total = total + perceiver(perc_p, conditioning_encoder(cond_p, mel).transpose(1, 2))
    return total / chunks


def speaker(t, audio):
    mel = log_mel(pre_emphasis(resample(audio, REFERENCE_RATE, 16000)), SPEAKER_MEL)
    spk_p = with_prefix(t, "hifigan_decoder.speaker_encoder.")
    return speaker_encoder_reference.forward(spk_p, mel)[..., None]


def vocoder(t, latents, spk):
    x = latents.transpose(1, 2)
    x = hifigan_reference.linear_resize(hifigan_reference.linear_resize(x, 4 * x.shape[-1]),
                                        hifigan_reference.stretched_frames(x.shape[-1]))
    hifi_p = fold_weight_norm(with_prefix(t, "hifigan_decoder.waveform_decoder."))
    return hifigan_reference.generator(hifi_p, x, spk)


def main():
    model = sys.argv[1]
    options = dict(zip(sys.argv[2::2], sys.argv[3::2]))
    if "--threads" in options:
        torch.set_num_threads(int(options["--threads"]))
    count = int(options.get("--codes", 200))
    tokens = [(7 * i) % 200 + 10 for i in range(int(options.get("--text-tokens", 20)))]
    torch.manual_seed(1)
    times = {}

    def timed(name, fn, *args):
        start = time.perf_counter()
        result = fn(*args)
        times[name] = time.perf_counter() - start
        return result

    with torch.inference_mode():
        t = timed("read", load_archive, model)
        decoder = Decoder(t)
        audio = reference_voice()
        start = time.perf_counter()
        cond = timed("conditioning", conditioning, t, audio)
        spk = timed("speaker", speaker, t, audio)
        codes = timed("codes", decoder.generate, cond, tokens, count)
        latents = timed("latents", decoder.latents, cond, tokens, codes)
        wav = timed("vocoder", vocoder, t, latents, spk)
        total = time.perf_counter() - start
    seconds = wav.shape[-1] / 24000
    print(f"plain PyTorch {torch.__version__}, {torch.get_num_threads()} threads")
    print(f"archive read {times['read']:.2f} s; conditioning {times['conditioning'] * 1e3:.0f} ms; "
          f"speaker {times['speaker'] * 1e3:.0f} ms")
    print(f"{len(codes)} codes in {times['codes']:.2f} s ({times['codes'] / len(codes) * 1e3:.1f} ms per code); "
          f"latents {times['latents'] * 1e3:.0f} ms; vocoder {times['vocoder']:.2f} s")
    print(f"synthesis {total:.2f} s for {seconds:.2f} s of audio: real-time factor {total / seconds:.3f}")


if __name__ == "__main__":
    main()
