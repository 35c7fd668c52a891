// The waveform decoder runs long inputs through the generator window by
// window; the result must equal one pass of the generator over the whole input.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <string>

#include "hifigan/hifigan.h"

namespace {

constexpr uint64_t WEIGHT_SEED = 7;
constexpr double TOLERANCE = 1e-5;  // float32 rounding of two summation orders

// The two-step stretch in front of the generator: to 4 T frames, then to the output rate.
at::Tensor stretched(const at::Tensor& latents) {
  namespace F = torch::nn::functional;
  const auto to = [](int64_t frames) {
    return F::InterpolateFuncOptions().size(std::vector<int64_t>{frames}).mode(torch::kLinear).align_corners(false);
  };
  const at::Tensor x = F::interpolate(latents.transpose(1, 2), to(4 * latents.size(1)));
  return F::interpolate(x, to(static_cast<int64_t>(x.size(2) * 24000.0 / 22050.0)));
}

class HifiganWindows : public ::testing::TestWithParam<int64_t> {};

TEST_P(HifiganWindows, LongInputsEqualOneGeneratorPass) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(WEIGHT_SEED);
  HifiDecoder decoder;
  decoder->eval();
  const at::Tensor latents = torch::randn({1, GetParam(), 1024});
  const at::Tensor g = torch::randn({1, 512, 1});

  testing::internal::CaptureStderr();
  const at::Tensor windowed = decoder->forward(latents, g);
  testing::internal::GetCapturedStderr();
  const at::Tensor whole = decoder->waveform_decoder->forward(stretched(latents), g);

  ASSERT_EQ(windowed.sizes(), whole.sizes());
  EXPECT_LT(whole.abs().median().item<double>(), 0.9) << "a saturated waveform would hide faults";
  EXPECT_LT((windowed - whole).abs().max().item<double>(), TOLERANCE);
}

// 150 latents give 653 generator frames (three windows), 300 give 1306 (six).
INSTANTIATE_TEST_SUITE_P(Latents, HifiganWindows, ::testing::Values(150, 300),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return std::to_string(info.param) + "Latents";
                         });

}  // namespace
