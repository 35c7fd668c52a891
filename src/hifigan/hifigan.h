// HiFi-GAN vocoder conditioned on a speaker embedding, and the waveform
// decoder that stretches decoder latents to its frame rate.
#pragma once

#include <torch/torch.h>

#include <mutex>
#include <vector>

#include "hifigan/heap_pages.h"
#include "hifigan/hifigan_layout.h"

class HifiResBlockImpl : public torch::nn::Module {
 public:
  HifiResBlockImpl(int channels, int kernel_size, const std::vector<int>& dilations);
  ~HifiResBlockImpl() override = default;
  at::Tensor forward(at::Tensor x);  // [B, ch, L] -> [B, ch, L]
  // The block on time-major activations [L, ch], weights laid out.
  at::Tensor forward_time_major(const at::Tensor& x);
  // Lays out the weights as the time-major convolutions read them (values unchanged).
  void lay_out_weights();

  torch::nn::ModuleList convs1{nullptr};
  torch::nn::ModuleList convs2{nullptr};

 private:
  std::mutex layout_mutex_;
};
TORCH_MODULE(HifiResBlock);

class HifiganGeneratorImpl : public torch::nn::Module {
 public:
  HifiganGeneratorImpl();
  ~HifiganGeneratorImpl() override = default;
  // x [B, 1024, T], g [B, 512, 1] -> waveform [B, 1, 256 * T]
  // The layers run on time-major activations [T, channels]; the first pass
  // gives the convolution weights their layout (same values and shapes).
  at::Tensor forward(at::Tensor x, at::Tensor g);

  torch::nn::Conv1d conv_pre{nullptr};
  torch::nn::Conv1d cond_layer{nullptr};
  torch::nn::ModuleList ups{nullptr};
  torch::nn::ModuleList conds{nullptr};
  torch::nn::ModuleList resblocks{nullptr};
  torch::nn::Conv1d conv_post{nullptr};

 private:
  void lay_out_weights();
  // x [T, 1024] time-major, g [1, 512, 1] -> waveform [256 T, 1]
  at::Tensor forward_time_major(const at::Tensor& x, const at::Tensor& g);

  std::mutex layout_mutex_;
};
TORCH_MODULE(HifiganGenerator);

class HifiDecoderImpl : public torch::nn::Module {
 public:
  HifiDecoderImpl();
  ~HifiDecoderImpl() override = default;
  // latents [B, T, 1024], speaker embedding [B, 512, 1] -> waveform [B, 1, N] at 24 kHz
  at::Tensor forward(at::Tensor latents, at::Tensor speaker_embedding);
  // The generator's waveform [B, 1, 256 F] of input already at its frame rate,
  // x [B, 1024, F], run window by window when long.
  at::Tensor generate(const at::Tensor& x, const at::Tensor& speaker_embedding,
                      HeapAfterPass heap = HeapAfterPass::kTrim);

  HifiganGenerator waveform_decoder{nullptr};
};
TORCH_MODULE(HifiDecoder);

// Output samples per generator input frame.
constexpr int64_t HIFI_SAMPLES_PER_FRAME = 256;
// Generator frames per latent frame of the two stretches of forward (by 4, then
// from 22050 to 24000 Hz) taken as one factor.
constexpr double HIFI_FRAMES_PER_LATENT = 4.0 * 24000.0 / 22050.0;
// Input frames before the first and after the last frame of a stretch of
// output that its samples depend on (13 and 13).
constexpr int64_t HIFI_LEFT_REACH_FRAMES = kelm_hifi::left_reach_frames();
constexpr int64_t HIFI_RIGHT_REACH_FRAMES = kelm_hifi::right_reach_frames();
// Frames of context the windows of a long input run on at each side.
constexpr int64_t HIFI_WINDOW_CONTEXT_FRAMES = 16;
// Longest window the generator runs at once.
constexpr int64_t HIFI_WINDOW_FRAMES = 256;

// Frames [from, to) of the one-step linear stretch of latents [T, 1024] to
// floor(T * ratio) frames (half-pixel centres, edges clamped): [1, 1024, to - from].
// Frame j reads latent rows floor(s) and floor(s) + 1 for s = (j + 0.5) / ratio - 0.5.
at::Tensor stretch_frames(const at::Tensor& latents, double ratio, int64_t from, int64_t to);

// Number of frames of that stretch for T latent rows.
int64_t stretched_length(int64_t latent_rows, double ratio);

// The last latent row frame j of the stretch reads.
int64_t stretch_source_row(int64_t frame, double ratio);
