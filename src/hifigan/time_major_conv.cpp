#include "hifigan/time_major_conv.h"

#include <vector>

namespace {

// Input frames each output phase of the upsampling reads: the one it falls in
// and its two neighbours (a kernel of twice the stride spans three).
constexpr int64_t PHASE_TAPS = 3;

// Time-major [B, L, C] as the channels-last image [B, C, 1, L] (a view).
at::Tensor as_image(const at::Tensor& x) { return x.transpose(1, 2).unsqueeze(2); }

// A convolution's image output [B, C, 1, L] as time-major [B, L, C]; no copy
// when the convolution wrote channels-last.
at::Tensor from_image(const at::Tensor& y) { return y.squeeze(2).transpose(1, 2).contiguous(); }

at::Tensor image_conv(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                      int64_t padding, int64_t dilation) {
  return from_image(at::conv2d(as_image(x), weight.unsqueeze(2), bias, at::IntArrayRef{1, 1},
                               at::IntArrayRef{0, padding}, at::IntArrayRef{1, dilation}));
}

// The transposed convolution's weight [Cin, Cout, 2s] as that of an ordinary
// convolution [s Cout, Cin, 3] over the input frames, output channel r Cout + c
// being phase r (output frame n s + r) of channel c. With padding s / 2, tap j
// of output n s + r reads input n - 1 + j through kernel tap (1 - j) s + r + s / 2:
// tap 1 through s / 2 + r for every phase, tap 0 through 3s / 2 + r for the
// first half of the phases, tap 2 through r - s / 2 for the second half; the
// other taps are zero. Built with the input channels innermost, like the stored
// convolution weights (store_taps_channels_last).
at::Tensor phase_weight(const at::Tensor& weight, int64_t stride) {
  const int64_t in = weight.size(0);
  const int64_t out = weight.size(1);
  const int64_t half = stride / 2;
  const at::Tensor taps = weight.permute({2, 1, 0});  // [2s, Cout, Cin]
  at::Tensor phases = at::zeros({stride, out, PHASE_TAPS, in}, weight.options());
  phases.select(2, 1).copy_(taps.slice(0, half, half + stride));
  phases.select(2, 0).slice(0, 0, half).copy_(taps.slice(0, stride + half, 2 * stride));
  phases.select(2, 2).slice(0, half, stride).copy_(taps.slice(0, 0, half));
  return phases.view({stride * out, PHASE_TAPS, in}).transpose(1, 2);
}

}  // namespace

void store_taps_channels_last(torch::nn::Conv1dImpl& conv) {
  torch::NoGradGuard no_grad;
  conv.weight.set_data(conv.weight.transpose(1, 2).contiguous().transpose(1, 2));
}

at::Tensor to_time_major(const at::Tensor& x) { return x.transpose(1, 2).contiguous(); }

at::Tensor from_time_major(const at::Tensor& x) { return x.transpose(1, 2).contiguous(); }

at::Tensor conv_time_major(const torch::nn::Conv1dImpl& conv, const at::Tensor& x) {
  const auto& o = conv.options;
  const int64_t padding = (*c10::get<torch::ExpandingArray<1>>(o.padding()))[0];
  TORCH_CHECK((*o.stride())[0] == 1 && o.groups() == 1, "time-major convolutions are of stride 1");
  return image_conv(x, conv.weight, conv.bias, padding, (*o.dilation())[0]);
}

at::Tensor upsample_time_major(const torch::nn::ConvTranspose1dImpl& conv, const at::Tensor& x) {
  const auto& o = conv.options;
  const int64_t stride = (*o.stride())[0];
  TORCH_CHECK((*o.kernel_size())[0] == 2 * stride &&
                  (*c10::get<torch::ExpandingArray<1>>(o.padding()))[0] == stride / 2 &&
                  stride % 2 == 0 && (*o.dilation())[0] == 1 && o.groups() == 1,
              "time-major upsampling needs a kernel of twice an even stride, padded by half of it");
  const at::Tensor phases = image_conv(x, phase_weight(conv.weight, stride),
                                       conv.bias.repeat({stride}), 1, 1);
  // [B, L, s Cout] holds frame n s + r, channel c at n, r Cout + c: already [B, s L, Cout].
  return phases.view({x.size(0), x.size(1) * stride, conv.weight.size(1)});
}
