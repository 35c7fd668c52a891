// Squeeze-excitation ResNet speaker encoder with attentive statistics pooling:
// speaker mel [B, 64, T] -> unit-length embedding [B, 512].
#pragma once

#include <torch/torch.h>

// The layers start as empty holders (nullptr), as in the other modules here, because they can only
// be built once the constructor knows the channel count. Using a holder before it is assigned
// throws.
class SEBlock2dImpl : public torch::nn::Module {
 public:
  explicit SEBlock2dImpl(int channels);
  ~SEBlock2dImpl() override = default;
  at::Tensor forward(at::Tensor x);  // [B, ch, H, W], rescaled per channel

  torch::nn::ModuleList fc{nullptr};
};
// Makes SEBlock2d a holder around a shared pointer to SEBlock2dImpl, so copying an SEBlock2d
// shares the same weights instead of duplicating them.
TORCH_MODULE(SEBlock2d);

class ResBlock2dImpl : public torch::nn::Module {
 public:
  ResBlock2dImpl(int in_channels, int out_channels, int stride);
  ~ResBlock2dImpl() override = default;
  at::Tensor forward(at::Tensor x);

  torch::nn::Conv2d conv1{nullptr};
  torch::nn::BatchNorm2d bn1{nullptr};
  torch::nn::Conv2d conv2{nullptr};
  torch::nn::BatchNorm2d bn2{nullptr};
  SEBlock2d se{nullptr};
  torch::nn::Sequential downsample{nullptr};
  // Has no initialiser, unlike the holders above, so its value is indeterminate until the
  // constructor sets it.
  bool has_projection;
};
TORCH_MODULE(ResBlock2d);

class SpeakerEncoderImpl : public torch::nn::Module {
 public:
  SpeakerEncoderImpl();
  ~SpeakerEncoderImpl() override = default;
  at::Tensor forward(at::Tensor x);  // [B, 64, T] -> [B, 512]

  torch::nn::InstanceNorm1d instance_norm{nullptr};
  torch::nn::Conv2d conv1{nullptr};
  torch::nn::BatchNorm2d bn1{nullptr};
  torch::nn::ModuleList layer1{nullptr};
  torch::nn::ModuleList layer2{nullptr};
  torch::nn::ModuleList layer3{nullptr};
  torch::nn::ModuleList layer4{nullptr};
  torch::nn::ModuleList attention{nullptr};
  torch::nn::Linear fc{nullptr};
};
TORCH_MODULE(SpeakerEncoder);
