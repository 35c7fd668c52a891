/*
 * Residual convolution block whose second convolution's output is rescaled channel by channel
 * before the shortcut is added. The scales come from the block's own output, averaged over both
 * spatial axes, so they adapt to each input.
 */
#include "speaker_encoder/speaker_encoder.h"

#include <algorithm>

namespace {

constexpr int SE_REDUCTION = 8;

}  // namespace

SEBlock2dImpl::SEBlock2dImpl(int channels) {
  // A bottleneck: 256 channels give 32 hidden units, and the maximum keeps at least one below 8
  // channels.
  const int hidden = std::max(channels / SE_REDUCTION, 1);
  fc = register_module("fc", torch::nn::ModuleList(torch::nn::Linear(channels, hidden),
                                                   torch::nn::Linear(hidden, channels)));
}

at::Tensor SEBlock2dImpl::forward(at::Tensor x) {
  at::Tensor s = x.mean({2, 3});
  s = torch::relu(fc->at<torch::nn::LinearImpl>(0).forward(s));
  // Sigmoid keeps each channel's scale between 0 and 1.
  s = torch::sigmoid(fc->at<torch::nn::LinearImpl>(1).forward(s));
  return x * s.unsqueeze(-1).unsqueeze(-1);
}

ResBlock2dImpl::ResBlock2dImpl(int in_channels, int out_channels, int stride)
    : has_projection(in_channels != out_channels || stride != 1) {
  using torch::nn::BatchNorm2d;
  using torch::nn::Conv2d;
  using torch::nn::Conv2dOptions;
  conv1 = register_module("conv1", Conv2d(Conv2dOptions(in_channels, out_channels, 3).stride(stride).padding(1)));
  bn1 = register_module("bn1", BatchNorm2d(out_channels));
  conv2 = register_module("conv2", Conv2d(Conv2dOptions(out_channels, out_channels, 3).stride(1).padding(1)));
  bn2 = register_module("bn2", BatchNorm2d(out_channels));
  se = register_module("se", SEBlock2d(out_channels));
  // The sum in forward needs equal shapes, so a 1x1 convolution with the same stride matches the
  // shortcut whenever channels or size change.
  if (has_projection) {
    downsample = register_module(
        "downsample", torch::nn::Sequential(Conv2d(Conv2dOptions(in_channels, out_channels, 1).stride(stride)),
                                            BatchNorm2d(out_channels)));
  }
}

at::Tensor ResBlock2dImpl::forward(at::Tensor x) {
  at::Tensor out = torch::relu(bn1(conv1(x)));
  out = se(bn2(conv2(out)));
  const at::Tensor shortcut = has_projection ? downsample->forward(x) : x;
  return torch::relu(out + shortcut);
}
