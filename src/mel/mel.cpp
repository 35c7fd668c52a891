// Log-mel front ends and linear resampling of the reference voice.
#include "mel/mel.h"

#include <torch/nn/functional/upsampling.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "diagnostics/log.h"
#include "matrix/float_matmul.h"

namespace {

// Frame geometry, filterbank and log floor of one front end.
struct MelConfig {
  int sample_rate;
  int n_fft;
  int hop_length;
  int win_length;
  int n_mels;
  bool area_norm;
  float log_floor;
};

constexpr MelConfig GPT_MEL{22050, 2048, 256, 1024, 80, true, 1e-5f};
constexpr MelConfig SPEAKER_MEL{16000, 512, 160, 400, 64, false, 1e-6f};

// Both banks span the same band.
constexpr float MEL_F_MIN = 0.0f;
constexpr float MEL_F_MAX = 8000.0f;

constexpr float PRE_EMPHASIS = 0.97f;

float hz_to_mel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }

float mel_to_hz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

at::Tensor mel_points_to_hz(const at::Tensor& mel_points) {
  at::Tensor hz_points = at::empty_like(mel_points);
  const auto mel = mel_points.accessor<float, 1>();
  auto hz = hz_points.accessor<float, 1>();
  for (int64_t i = 0; i < mel.size(0); ++i) hz[i] = mel_to_hz(mel[i]);
  return hz_points;
}

// Rising edge from `left` (value 0) up to `centre` (exclusive), falling edge from
// `centre` (value 1) down to `right` (exclusive); bins past the row are dropped.
void draw_triangle(at::TensorAccessor<float, 1> row, int left, int centre, int right) {
  const int n_freqs = static_cast<int>(row.size(0));
  for (int k = left; k < std::min(centre, n_freqs); ++k) {
    row[k] = static_cast<float>(k - left) / static_cast<float>(centre - left);
  }
  for (int k = centre; k < std::min(right, n_freqs); ++k) {
    row[k] = static_cast<float>(right - k) / static_cast<float>(right - centre);
  }
}

// Scales each filter by 2 / (its width in hertz) so that all have the same area.
void normalise_areas(at::Tensor& fb, const at::Tensor& hz_points) {
  const auto hz = hz_points.accessor<float, 1>();
  auto rows = fb.accessor<float, 2>();
  for (int64_t m = 0; m < rows.size(0); ++m) {
    const float scale = 2.0f / (hz[m + 2] - hz[m]);
    for (int64_t k = 0; k < rows.size(1); ++k) rows[m][k] *= scale;
  }
}

// One-sided complex STFT [n_fft / 2 + 1, frames]. The signal is zero-padded by
// n_fft / 2 on both sides instead of letting stft centre (and reflect) it.
at::Tensor compute_stft(const at::Tensor& audio, int n_fft, int hop_length, int win_length) {
  TORCH_CHECK(audio.dim() == 1, "compute_stft: expected a 1-D waveform, got ", audio.dim(),
              " dimensions");
  const at::Tensor window = at::hann_window(win_length);
  const int64_t pad = n_fft / 2;
  const at::Tensor padded = at::constant_pad_nd(audio.unsqueeze(0), {pad, pad}, 0.0).squeeze(0);
  return at::stft(padded, n_fft, hop_length, win_length, window, /*center=*/false, "reflect",
                  /*normalized=*/false, /*onesided=*/true, /*return_complex=*/true);
}

// Natural-log mel energies [1, n_mels, frames] of a waveform at config.sample_rate.
at::Tensor log_mel(const at::Tensor& audio, const MelConfig& config) {
  const at::Tensor power =
      compute_stft(audio, config.n_fft, config.hop_length, config.win_length).abs().pow(2);
  const at::Tensor fb = create_mel_filterbank(config.sample_rate, config.n_fft, config.n_mels,
                                              MEL_F_MIN, MEL_F_MAX, config.area_norm);
  return at::log(at::clamp_min(float_matmul(fb, power), config.log_floor)).unsqueeze(0);
}

// y[i] = x[i] - 0.97 x[i - 1] on a copy; running backwards keeps x[i - 1] unmodified.
at::Tensor pre_emphasised(const at::Tensor& audio) {
  at::Tensor copy = audio.clone();
  auto x = copy.accessor<float, 1>();
  for (int64_t i = x.size(0) - 1; i >= 1; --i) x[i] = x[i] - PRE_EMPHASIS * x[i - 1];
  return copy;
}

}  // namespace

at::Tensor create_mel_filterbank(int sample_rate, int n_fft, int n_mels, float f_min,
                                 float f_max, bool area_norm) {
  if (f_max <= 0.0f) f_max = static_cast<float>(sample_rate) * 0.5f;
  const int n_freqs = n_fft / 2 + 1;
  const at::Tensor mel_points = at::linspace(hz_to_mel(f_min), hz_to_mel(f_max), n_mels + 2);
  const at::Tensor hz_points = mel_points_to_hz(mel_points);
  // The bin scale uses n_fft + 1, not n_fft; the trained models expect it.
  const at::Tensor bins = at::floor(hz_points.mul(n_fft + 1).div(sample_rate));
  const auto edge = bins.accessor<float, 1>();

  at::Tensor fb = at::zeros({n_mels, n_freqs});
  auto rows = fb.accessor<float, 2>();
  for (int m = 0; m < n_mels; ++m) {
    draw_triangle(rows[m], static_cast<int>(edge[m]), static_cast<int>(edge[m + 1]),
                  static_cast<int>(edge[m + 2]));
  }
  if (area_norm) normalise_areas(fb, hz_points);
  return fb;
}

at::Tensor compute_mel_gpt(const at::Tensor& audio, const at::Tensor& mel_stats) {
  at::Tensor mel = log_mel(audio, GPT_MEL);
  if (mel_stats.defined() && mel_stats.numel() > 0) {
    mel = mel / mel_stats.view({1, GPT_MEL.n_mels, 1});
  }
  log_line("[mel] GPT mel: [%ld, %ld, %ld]\n", static_cast<long>(mel.size(0)),
           static_cast<long>(mel.size(1)), static_cast<long>(mel.size(2)));
  return mel;
}

at::Tensor compute_mel_speaker(const at::Tensor& audio) {
  const at::Tensor mel = log_mel(pre_emphasised(audio), SPEAKER_MEL);
  log_line("[mel] Speaker mel: [%ld, %ld, %ld]\n", static_cast<long>(mel.size(0)),
           static_cast<long>(mel.size(1)), static_cast<long>(mel.size(2)));
  return mel;
}

at::Tensor resample_audio(const at::Tensor& audio, int from_rate, int to_rate) {
  TORCH_CHECK(from_rate > 0 && to_rate > 0, "resample_audio: sample rates must be positive, got ",
              from_rate, " Hz and ", to_rate, " Hz");
  TORCH_CHECK(audio.dim() == 1, "resample_audio: expected a 1-D waveform, got ", audio.dim(),
              " dimensions");
  TORCH_CHECK(audio.numel() > 0, "resample_audio: the input waveform is empty");
  if (from_rate == to_rate) return audio.clone();

  const int in_length = static_cast<int>(audio.size(0));
  const int out_length =
      static_cast<int>(static_cast<int64_t>(in_length) * to_rate / from_rate);
  TORCH_CHECK(out_length > 0, "resample_audio: output length is 0 for ", in_length,
              " samples from ", from_rate, " Hz to ", to_rate, " Hz");

  namespace F = torch::nn::functional;
  const auto options = F::InterpolateFuncOptions()
                           .size(std::vector<int64_t>{out_length})
                           .mode(torch::kLinear)
                           .align_corners(false);
  return F::interpolate(audio.unsqueeze(0).unsqueeze(0), options).squeeze(0).squeeze(0);
}
