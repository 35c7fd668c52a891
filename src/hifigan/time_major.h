// The generator's convolutions over time-major activations [T, C] (each row
// one instant's channels), as matrix products on the float tiles.
//
// A length-keeping convolution of kernel k and dilation d sums, for output
// t, the input rows t + (j - (k - 1) / 2) d times tap j's [in, out] matrix.
// With the input padded by zero rows and split into d phases (phase p holds
// padded rows p, p + d, p + 2d, ...), the k rows output t = p + d s reads are
// rows s .. s + k - 1 of its phase, side by side in memory: one product of
// k * in terms per output row, whose weight is the taps stacked [k * in, out].
// The activation before a convolution is applied while the phases are
// written, and a residual sum is the product adding to its target.
#pragma once

#include <torch/torch.h>

#include <cstdint>

namespace kelm_hifi {

enum class InputActivation { kNone, kLeaky };

// Leaky ReLU slope of the generator's activations.
constexpr float LEAKY_SLOPE = 0.1f;

// A length-keeping convolution whose weight [out, in, k] is laid out as
// lay_out_conv_taps leaves it.
struct ConvTaps {
  const float* taps;  // [k, in, out]
  const float* bias;  // [out], or null
  int64_t kernel;
  int64_t dilation;
  int64_t in;
  int64_t out;
};

// A transposed convolution of kernel 2 * rate and padding rate / 2 (length
// times rate) whose weight [in, out, 2 * rate] is laid out as
// lay_out_upsample_taps leaves it.
struct UpsampleTaps {
  const float* taps;  // [2 * rate, in, out]
  int64_t rate;
  int64_t in;
  int64_t out;
};

// Whether a weight already has the layout below (same values and shape).
bool has_conv_taps_layout(const at::Tensor& weight);
bool has_upsample_taps_layout(const at::Tensor& weight);

// Gives a Conv1d weight [out, in, k] the strides of a contiguous [k, in, out]
// tensor, or a ConvTranspose1d weight [in, out, K] those of [K, in, out]:
// its values and shape stay, and it is no longer contiguous. Nothing is done
// to a weight that has the layout already.
void lay_out_conv_taps(at::Tensor& weight);
void lay_out_upsample_taps(at::Tensor& weight);

// The taps of a laid-out Conv1d weight.
ConvTaps conv_taps(const at::Tensor& weight, const at::Tensor& bias, int64_t dilation);
UpsampleTaps upsample_taps(const at::Tensor& weight, int64_t rate);

// bias + conv(act(x)) for x [T, in] (contiguous rows): [T, out].
at::Tensor conv_time_major(const at::Tensor& x, const ConvTaps& conv, InputActivation act);

// y [T, C] += second(leaky(first(leaky(y)))), each convolution with its
// bias; `second` has no dilation.
void add_convolved_pair(at::Tensor& y, const ConvTaps& first, const ConvTaps& second);

// bias + the transposed convolution of act(x) for x [L, in]: [L * rate, out].
at::Tensor upsample_time_major(const at::Tensor& x, const UpsampleTaps& up, const at::Tensor& bias,
                               InputActivation act);

}  // namespace kelm_hifi
