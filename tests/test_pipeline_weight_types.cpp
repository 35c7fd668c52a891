// The full-size demo model rewritten by kelm-quantize with float16, q8 and q4
// decoder weights: it loads with the weights kept packed, and synthesises
// deterministically for a seed with the pipeline's lengths and finite samples.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "full_model.h"
#include "kelm.h"
#include "reference_audio.h"
#include "synthesis_lengths.h"
#include "test_support.h"

namespace {

constexpr float kFastSpeed = 60.2f;  // trunc(602 / 60.2) = 10 codes
constexpr int kBudget = 10;

// Seeds the global torch generator right before the call, so two calls with the same seed start
// from the same random state. The returned buffer is released with free, so the samples are copied
// out first.
std::vector<float> synthesise(const std::string& reference, uint64_t seed) {
  torch::manual_seed(seed);
  int count = 0;
  float* samples = kelm_tts("Hello there.", reference.c_str(), "en", &count, kFastSpeed);
  EXPECT_NE(samples, nullptr) << kelm_get_last_error();
  // For a null result the range runs from null to null plus 0 and gives an empty vector; the
  // failed expectation above does not stop the test, but ASSERT_FALSE(first.empty()) later does.
  std::vector<float> result(samples, samples + (samples ? count : 0));
  std::free(samples);
  return result;
}

class WeightTypeArchive : public testing::TestWithParam<const char*> {};

TEST_P(WeightTypeArchive, LoadsPackedAndSynthesisesDeterministically) {
  if (!kelm_test::full_model_path() || !kelm_test::full_vocab_path()) {
    GTEST_SKIP() << "KELM_TEST_MODEL / KELM_TEST_VOCAB not set (scripts/test.sh sets them)";
  }
  const std::string option = GetParam();
  const std::string archive = kelm_test::temp_path("model-" + option + ".kelm");
  // Single quotes keep paths with spaces as one shell argument. A non-zero exit ends the test
  // before anything is loaded.
  ASSERT_EQ(kelm_test::run_shell(kelm_test::quantize_program() + " '" + kelm_test::full_model_path() + "' '" +
                                 archive + "' --weights " + option + " > /dev/null 2>&1"),
            0);
  testing::internal::CaptureStderr();
  const int loaded = kelm_load(archive.c_str(), kelm_test::full_vocab_path());
  const std::string log = testing::internal::GetCapturedStderr();
  std::remove(archive.c_str());  // the loaded model keeps no reference to the file
  ASSERT_EQ(loaded, 0) << log;
  const std::string type = option == "f16" ? "float16" : option;
  // The f16 option is logged as float16, while q8 and q4 appear under their own names. Of the 372
  // decoder weights, 121 must be reported in the requested type.
  EXPECT_NE(log.find("[kelm] GPTDecoder: 372/372 weights (121 as " + type + ")\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Refused"), std::string::npos) << log;

  const std::string reference = kelm_test::write_reference("ref3s.wav", 3.0);
  const std::vector<float> first = synthesise(reference, 21);
  const std::vector<float> again = synthesise(reference, 21);
  // Unloading comes before the assertions, because a failing ASSERT returns at once and would
  // leave the model loaded for the next weight type.
  kelm_unload();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, again);
  EXPECT_NE(kelm_test::codes_for_samples(static_cast<int>(first.size()), kBudget), -1)
      << first.size() << " samples fit no code count up to " << kBudget;
  // ASSERT stops at the first bad sample rather than reporting a failure for each one.
  for (const float v : first) ASSERT_TRUE(std::isfinite(v));
}

INSTANTIATE_TEST_SUITE_P(Types, WeightTypeArchive, testing::Values("f16", "q8", "q4"));

}  // namespace
