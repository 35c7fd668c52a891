// Convolutions of the generator on time-major activations [B, L, C].
//
// oneDNN's fastest convolutions on this machine read and write channels-last
// images; a [B, L, C] tensor seen as [B, C, 1, L] is exactly such an image, so
// the generator keeps its activations time-major from input to output: no
// layout reorder around any convolution, and the element-wise steps between
// them run over plain contiguous memory.
#pragma once

#include <torch/torch.h>

// Stores the module's weight [out, in, k] with the input channels innermost
// ([out][k][in] in memory), the channels-last layout oneDNN reads without a
// copy; shape and values stay. Done once when the module is built.
void store_taps_channels_last(torch::nn::Conv1dImpl& conv);

// [B, C, L] <-> [B, L, C], contiguous.
at::Tensor to_time_major(const at::Tensor& x);
at::Tensor from_time_major(const at::Tensor& x);

// The module's convolution of time-major x [B, L, Cin]: [B, L', Cout].
at::Tensor conv_time_major(const torch::nn::Conv1dImpl& conv, const at::Tensor& x);

// The module's transposed convolution of time-major x [B, L, Cin]: [B, stride L, Cout].
// The kernel must be twice the stride and the padding half the stride.
at::Tensor upsample_time_major(const torch::nn::ConvTranspose1dImpl& conv, const at::Tensor& x);
