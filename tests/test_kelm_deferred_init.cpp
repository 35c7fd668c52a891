// Deferred initial values: construction draws nothing; tensors a load does not
// fill get the constructor's distributions afterwards, filled ones keep their values.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <functional>
#include <string>

#include "kelm.h"
#include "kelm/deferred_init.h"
#include "engine/model.h"
#include "kelm_fixtures.h"
#include "manifest_loader/archive_writer.h"

namespace {

at::Tensor generator_state() { return at::detail::getDefaultCPUGenerator().get_state(); }

// What a freshly constructed tensor's values must look like.
struct Distribution {
  bool uniform;  // uniform on [-bound, bound], else normal with mean 0
  double scale;  // the bound, or the standard deviation
};

struct InitCase {
  const char* name;
  std::function<at::Tensor()> build;  // constructs a module, returns one of its tensors
  Distribution expected;
};

// Bounds of LibTorch's documented initialisers: kaiming_uniform_ with a = sqrt(5)
// gives sqrt(6 / ((1 + 5) fan_in)) = 1 / sqrt(fan_in), as does the bias rule.
const InitCase kCases[] = {
    {"LinearWeight", [] { return torch::nn::Linear(256, 512)->weight; }, {true, 1.0 / 16.0}},
    {"LinearBias", [] { return torch::nn::Linear(64, 4096)->bias; }, {true, 1.0 / 8.0}},
    {"ConvWeight", [] { return torch::nn::Conv1d(torch::nn::Conv1dOptions(48, 256, 3))->weight; },
     {true, 1.0 / 12.0}},
    {"EmbeddingWeight", [] { return torch::nn::Embedding(300, 64)->weight; }, {false, 1.0}},
    {"RandnParameter", [] { return torch::randn({128, 128}); }, {false, 1.0}},
};

class DeferredInitCases : public ::testing::TestWithParam<InitCase> {};

TEST_P(DeferredInitCases, ConstructionDrawsNothingAndFinishDrawsTheConstructorsDistribution) {
  torch::manual_seed(3);
  const at::Tensor before = generator_state();
  DeferredInit deferred;
  const at::Tensor tensor = GetParam().build();
  deferred.end_construction();
  EXPECT_TRUE(at::equal(generator_state(), before)) << "construction drew random numbers";

  deferred.finish();
  EXPECT_FALSE(at::equal(generator_state(), before)) << "finish drew nothing";
  const Distribution d = GetParam().expected;
  const double n = static_cast<double>(tensor.numel());
  const double mean = tensor.mean().item<double>();
  const double std = tensor.std().item<double>();
  if (d.uniform) {
    EXPECT_LE(tensor.abs().max().item<double>(), d.scale);
    EXPECT_NEAR(std, d.scale / std::sqrt(3.0), 0.05 * d.scale);
  } else {
    EXPECT_NEAR(std, d.scale, 0.05 * d.scale);
  }
  EXPECT_NEAR(mean, 0.0, 5.0 * d.scale / std::sqrt(n));
}

INSTANTIATE_TEST_SUITE_P(Tensors, DeferredInitCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InitCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(DeferredInit, FilledTensorsKeepTheirValuesAndLaterFillsAreDrawnAtOnce) {
  DeferredInit deferred;
  torch::nn::Linear linear(32, 16);
  deferred.end_construction();
  const at::Tensor loaded = at::arange(16 * 32, at::kFloat).view({16, 32});
  {
    torch::NoGradGuard no_grad;
    linear->weight.copy_(loaded);
  }
  deferred_init_mark_filled(linear->weight);

  const at::Tensor drawn = at::empty({1000}).uniform_(1.0, 2.0);
  EXPECT_GE(drawn.min().item<float>(), 1.0f);

  deferred.finish();
  EXPECT_TRUE(at::equal(linear->weight, loaded));
  EXPECT_LE(linear->bias.abs().max().item<double>(), 1.0 / std::sqrt(32.0));
  EXPECT_GT(linear->bias.abs().max().item<double>(), 0.0);
}

// A load from an archive that holds one decoder tensor: that tensor has the
// archive's values, every other parameter its constructor's initial values.
TEST(DeferredInitLoad, ParametersTheArchiveLacksKeepConstructorValues) {
  const std::string archive = kelm_test::temp_path("one_tensor.kelm");
  const at::Tensor head_bias = at::linspace(-1.0, 1.0, 1026);
  {
    ArchiveWriter writer(archive);
    writer.add("mel_stats", at::ones({80}));
    writer.add("gpt.mel_head.bias", head_bias);
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(kelm_load(archive.c_str(), kelm_test::tiny_vocab().c_str()), 0);
  testing::internal::GetCapturedStderr();
  GPTDecoderImpl& d = *kelm_current_model()->gpt_decoder;
  EXPECT_TRUE(at::equal(d.mel_head->bias, head_bias));
  const double bound = 1.0 / std::sqrt(1024.0);
  const at::Tensor& weight = d.mel_head->weight;
  EXPECT_LE(weight.abs().max().item<double>(), bound);
  EXPECT_NEAR(weight.std().item<double>(), bound / std::sqrt(3.0), 0.05 * bound);
  EXPECT_NEAR(d.text_embedding->weight.std().item<double>(), 1.0, 0.05);
  EXPECT_TRUE(at::equal(d.gpt_ln_f->weight, at::ones({1024})));
  kelm_unload();
}

// The perceiver's latents are made by torch::randn, whose result LibTorch wraps
// in a new tensor over the same storage; the loaded values must still stay.
TEST(DeferredInitLoad, ARandnMadeParameterKeepsTheArchivesValues) {
  const std::string archive = kelm_test::temp_path("latents.kelm");
  const at::Tensor latents = at::linspace(-1.0, 1.0, 32 * 1024).view({32, 1024});
  {
    ArchiveWriter writer(archive);
    writer.add("gpt.conditioning_perceiver.latents", latents);
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(kelm_load(archive.c_str(), kelm_test::tiny_vocab().c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(at::equal(kelm_current_model()->perceiver_resampler->latents, latents));
  kelm_unload();
}

}  // namespace
