"""Decoding with Debian's ffmpeg/ffprobe, and how close two signals are."""
import json
import subprocess

import numpy

RATE = 24000


def decode(data, rate=RATE):
    """Any encoded bytes as mono 16-bit samples at `rate`, decoded by ffmpeg."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", "-", "-f", "s16le", "-ac", "1", "-ar",
                          str(rate), "-"], input=data, capture_output=True, check=True, timeout=60)
    return numpy.frombuffer(out.stdout, "<i2").astype(numpy.float64)


def probe(data):
    """(codec name, sample rate, channels) of the first stream, by ffprobe."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,sample_rate,channels", "-of", "json", "-"],
                         input=data, capture_output=True, check=True, timeout=60)
    stream = json.loads(out.stdout)["streams"][0]
    return stream["codec_name"], int(stream["sample_rate"]), stream["channels"]


def best_lag(decoded, reference, most=2048):
    """The encoder delay: the shift of `decoded` that matches `reference` best."""
    n = len(reference) - most
    errors = [numpy.sum((decoded[lag:lag + n] - reference[:n]) ** 2) for lag in range(most)]
    return int(numpy.argmin(errors))


def band_energies(x, frame=960, bands=24):
    """Per 40 ms frame, the energy of 24 equal frequency bands (phase-blind)."""
    frames = numpy.lib.stride_tricks.sliding_window_view(x, frame)[::frame // 2]
    spectra = numpy.abs(numpy.fft.rfft(frames * numpy.hanning(frame), axis=1)) ** 2
    edges = numpy.linspace(0, spectra.shape[1], bands, endpoint=False).astype(int)
    return numpy.sqrt(numpy.add.reduceat(spectra, edges, axis=1))


def snr_db(reference, other):
    return 10 * numpy.log10(numpy.sum(reference ** 2) / max(numpy.sum((other - reference) ** 2), 1e-12))
