// The element-wise kernels of the decoder step: GELU against its formula in
// double precision, with the same bits for a value wherever its run starts;
// attention of one query against a double-precision softmax, for lengths
// around the vector width (the last run of scores is a partial one).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/step_kernels.h"

namespace {

using kelm_gpt::HEAD_WIDTH;

double gelu_reference(double v) {
  const double beta = std::sqrt(2.0 / M_PI);
  return 0.5 * v * (1.0 + std::tanh(beta * (v + kelm_gpt::GELU_KAPPA * v * v * v)));
}

// Deterministic values in [-scale, scale) from a simple generator.
std::vector<float> values(int64_t count, uint32_t seed, float scale) {
  std::vector<float> v(count);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = scale * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

TEST(StepGelu, MatchesTheFormulaWithTheSameBitsForEveryRunStart) {
  std::vector<float> input = values(37, 3, 6.0f);
  for (const float edge : {0.0f, -0.0f, 1e-30f, 20.0f, -20.0f, 90.0f, -90.0f}) input.push_back(edge);
  std::vector<float> whole = input;
  kelm_gpt::gelu_tanh_values(whole.data(), static_cast<int64_t>(whole.size()));
  for (size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE("value " + std::to_string(input[i]));
    const double expected = gelu_reference(input[i]);
    // For negative values 1 + tanh cancels: the error is relative to the value.
    EXPECT_NEAR(whole[i], expected, 2e-6 * std::abs(expected) + 2e-7 * std::abs(input[i]));
    float alone = input[i];
    kelm_gpt::gelu_tanh_values(&alone, 1);
    EXPECT_EQ(std::memcmp(&alone, &whole[i], sizeof alone), 0);
  }
  std::vector<float> shifted(input.begin() + 5, input.end());
  kelm_gpt::gelu_tanh_values(shifted.data(), static_cast<int64_t>(shifted.size()));
  EXPECT_EQ(std::memcmp(shifted.data(), whole.data() + 5, shifted.size() * sizeof(float)), 0);
}

TEST(StepAttention, MatchesADoublePrecisionSoftmaxForEveryLength) {
  for (const int64_t positions : {1, 15, 16, 17, 70}) {
    SCOPED_TRACE(std::to_string(positions) + " positions");
    const std::vector<float> query = values(HEAD_WIDTH, 5, 2.0f);
    const std::vector<float> keys = values(positions * HEAD_WIDTH, 7, 2.0f);
    const std::vector<float> cached = values(positions * HEAD_WIDTH, 11, 1.0f);
    std::vector<float> scores(positions);
    std::vector<float> out(HEAD_WIDTH, NAN);
    kelm_gpt::attend_one_query(query.data(), keys.data(), cached.data(), positions, scores.data(),
                               out.data());
    std::vector<double> weights(positions);
    double top = -INFINITY, total = 0.0;
    for (int64_t s = 0; s < positions; ++s) {
      double dot = 0.0;
      for (int64_t d = 0; d < HEAD_WIDTH; ++d) dot += double{query[d]} * keys[s * HEAD_WIDTH + d];
      weights[s] = dot * kelm_gpt::SCORE_SCALE;
      top = std::max(top, weights[s]);
    }
    for (double& w : weights) total += (w = std::exp(w - top));
    for (int64_t d = 0; d < HEAD_WIDTH; ++d) {
      double expected = 0.0;
      for (int64_t s = 0; s < positions; ++s) expected += weights[s] / total * cached[s * HEAD_WIDTH + d];
      EXPECT_NEAR(out[d], expected, 1e-5) << "channel " << d;
    }
  }
}

}  // namespace
