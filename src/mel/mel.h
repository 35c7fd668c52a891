// Log-mel front ends and linear resampling of the reference voice.
#pragma once

#include <ATen/ATen.h>

// Linear interpolation of a 1-D float32 waveform to another rate. Throws
// c10::Error / std::invalid_argument for non-positive rates, an empty input or
// an empty result.
at::Tensor resample_audio(const at::Tensor& audio, int from_rate, int to_rate);

// FFT-bin triangular filterbank [n_mels, n_fft / 2 + 1]; f_max <= 0 means sample_rate / 2.
at::Tensor create_mel_filterbank(int sample_rate, int n_fft, int n_mels, float f_min,
                                 float f_max, bool area_norm);

// 22050 Hz waveform [L] -> [1, 80, 1 + L / 256]; divided by mel_stats when defined.
at::Tensor compute_mel_gpt(const at::Tensor& audio, const at::Tensor& mel_stats);

// 16000 Hz waveform [L] -> [1, 64, 1 + L / 160].
at::Tensor compute_mel_speaker(const at::Tensor& audio);
