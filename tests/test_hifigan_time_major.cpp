// The generator's time-major convolutions against LibTorch's own Conv1d and
// ConvTranspose1d forward passes on the usual [B, C, L] layout.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>
#include <vector>

#include "hifigan/time_major_conv.h"

namespace {

constexpr uint64_t SEED = 5;
constexpr double TOLERANCE = 1e-5;  // float32 rounding of two summation orders

double max_abs_difference(const at::Tensor& a, const at::Tensor& b) {
  return (a - b).abs().max().item<double>();
}

struct ConvCase {
  int64_t batch, channels, kernel, dilation, length;
};

TEST(HifiganTimeMajor, ConvolutionsEqualConv1dOnChannelMajorInput) {
  // Small and large inputs (LibTorch picks different kernels), every dilation of
  // the residual blocks, the 1-channel output convolution, and a batch of two.
  const std::vector<ConvCase> cases = {
      {1, 8, 3, 1, 5}, {1, 16, 7, 3, 200}, {2, 6, 11, 5, 40}, {1, 32, 11, 5, 4096}, {1, 64, 7, 1, 2048}};
  torch::NoGradGuard no_grad;
  torch::manual_seed(SEED);
  for (const ConvCase& c : cases) {
    SCOPED_TRACE("channels " + std::to_string(c.channels) + ", kernel " + std::to_string(c.kernel) +
                 ", dilation " + std::to_string(c.dilation) + ", length " + std::to_string(c.length));
    torch::nn::Conv1d conv(torch::nn::Conv1dOptions(c.channels, c.channels, c.kernel)
                               .padding((c.kernel - 1) * c.dilation / 2)
                               .dilation(c.dilation));
    const at::Tensor x = torch::randn({c.batch, c.channels, c.length});
    const at::Tensor expected = conv->forward(x);
    const at::Tensor weight_before = conv->weight.clone();
    store_taps_channels_last(*conv);
    EXPECT_TRUE(torch::equal(conv->weight, weight_before)) << "storing must keep the values";
    const at::Tensor actual = from_time_major(conv_time_major(*conv, to_time_major(x)));
    ASSERT_EQ(actual.sizes(), expected.sizes());
    EXPECT_LT(max_abs_difference(actual, expected), TOLERANCE);
  }
}

struct UpsampleCase {
  int64_t batch, in_channels, out_channels, stride, length;
};

TEST(HifiganTimeMajor, UpsamplingEqualsConvTranspose1d) {
  // The generator's strides 8 and 2, and 4, on one frame and on many.
  const std::vector<UpsampleCase> cases = {
      {1, 16, 8, 8, 1}, {1, 32, 16, 8, 37}, {2, 8, 4, 2, 9}, {1, 64, 32, 2, 1000}, {1, 12, 6, 4, 20}};
  torch::NoGradGuard no_grad;
  torch::manual_seed(SEED);
  for (const UpsampleCase& c : cases) {
    SCOPED_TRACE("stride " + std::to_string(c.stride) + ", length " + std::to_string(c.length));
    torch::nn::ConvTranspose1d conv(
        torch::nn::ConvTranspose1dOptions(c.in_channels, c.out_channels, 2 * c.stride)
            .stride(c.stride)
            .padding(c.stride / 2));
    const at::Tensor x = torch::randn({c.batch, c.in_channels, c.length});
    const at::Tensor expected = conv->forward(x);
    const at::Tensor actual = from_time_major(upsample_time_major(*conv, to_time_major(x)));
    ASSERT_EQ(actual.sizes(), at::IntArrayRef({c.batch, c.out_channels, c.stride * c.length}));
    EXPECT_LT(max_abs_difference(actual, expected), TOLERANCE);
  }
}

TEST(HifiganTimeMajor, UpsamplingOfOtherGeometriesIsRefused) {
  torch::NoGradGuard no_grad;
  const std::vector<torch::nn::ConvTranspose1dOptions> refused = {
      torch::nn::ConvTranspose1dOptions(4, 4, 6).stride(2).padding(1),  // kernel not twice the stride
      torch::nn::ConvTranspose1dOptions(4, 4, 4).stride(2).padding(0),  // padding not half the stride
      torch::nn::ConvTranspose1dOptions(4, 4, 6).stride(3).padding(1),  // odd stride
  };
  for (const auto& options : refused) {
    torch::nn::ConvTranspose1d conv(options);
    EXPECT_THROW(upsample_time_major(*conv, torch::randn({1, 5, 4})), c10::Error);
  }
}

}  // namespace
