// HiFi-GAN vocoder conditioned on a speaker embedding, and the waveform
// decoder that stretches decoder latents to its frame rate.
#pragma once

#include <torch/torch.h>

#include <vector>

class HifiResBlockImpl : public torch::nn::Module {
 public:
  HifiResBlockImpl(int channels, int kernel_size, const std::vector<int>& dilations);
  ~HifiResBlockImpl() override = default;
  at::Tensor forward(at::Tensor x);  // [B, ch, L] -> [B, ch, L]

  torch::nn::ModuleList convs1{nullptr};
  torch::nn::ModuleList convs2{nullptr};
};
TORCH_MODULE(HifiResBlock);

class HifiganGeneratorImpl : public torch::nn::Module {
 public:
  HifiganGeneratorImpl();
  ~HifiganGeneratorImpl() override = default;
  // x [B, 1024, T], g [B, 512, 1] -> waveform [B, 1, 256 * T]
  at::Tensor forward(at::Tensor x, at::Tensor g);

  torch::nn::Conv1d conv_pre{nullptr};
  torch::nn::Conv1d cond_layer{nullptr};
  torch::nn::ModuleList ups{nullptr};
  torch::nn::ModuleList conds{nullptr};
  torch::nn::ModuleList resblocks{nullptr};
  torch::nn::Conv1d conv_post{nullptr};
};
TORCH_MODULE(HifiganGenerator);

class HifiDecoderImpl : public torch::nn::Module {
 public:
  HifiDecoderImpl();
  ~HifiDecoderImpl() override = default;
  // latents [B, T, 1024], speaker embedding [B, 512, 1] -> waveform [B, 1, N] at 24 kHz
  at::Tensor forward(at::Tensor latents, at::Tensor speaker_embedding);

  HifiganGenerator waveform_decoder{nullptr};
};
TORCH_MODULE(HifiDecoder);
