// The speaker encoder's 2-D convolutions keep their weights channels-last,
// the layout they run in, so that no call copies a weight into it.
#pragma once

#include <torch/torch.h>

// A Conv2d of the options whose weight is stored channels-last (same shape and values).
inline torch::nn::Conv2d channels_last_conv(const torch::nn::Conv2dOptions& options) {
  torch::nn::Conv2d conv(options);
  torch::NoGradGuard no_grad;
  conv->weight.set_data(conv->weight.contiguous(at::MemoryFormat::ChannelsLast));
  return conv;
}
