// Linear resampling: output lengths, agreement with the interpolation formula
// evaluated directly, and rejection of inputs that have no meaningful result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "mel/mel.h"

namespace {

struct RateCase {
  int64_t samples;
  int from_rate;
  int to_rate;
};

// The fixed seed is set on every call, so equal lengths give equal samples. Values lie in [-1, 1).
at::Tensor random_waveform(int64_t length) {
  at::manual_seed(11);
  return at::rand({length}) * 2.0 - 1.0;
}

// Output j reads the source position (j + 0.5) * L / L' - 0.5 (not below 0) and
// mixes its two neighbouring samples, the upper one clamped to the last sample.
at::Tensor interpolate_directly(const at::Tensor& input, int64_t out_length) {
  const auto x = input.accessor<float, 1>();
  const int64_t in_length = x.size(0);
  at::Tensor output = at::empty({out_length});
  auto y = output.accessor<float, 1>();
  for (int64_t j = 0; j < out_length; ++j) {
    // With 7 samples stretched to 23, output 0 maps to 0.5 * 7 / 23 - 0.5 = -0.35 and is held at
    // 0. Output 5 maps to 1.17 and mixes samples 1 and 2 with weights 0.83 and 0.17. Output 22
    // maps to 6.35, where both neighbours are sample 6.
    const double position = std::max(
        0.0, (j + 0.5) * static_cast<double>(in_length) / static_cast<double>(out_length) - 0.5);
    const int64_t lower = static_cast<int64_t>(std::floor(position));
    const int64_t upper = std::min(lower + 1, in_length - 1);
    const double weight = position - static_cast<double>(lower);
    y[j] = static_cast<float>((1.0 - weight) * x[lower] + weight * x[upper]);
  }
  return output;
}

TEST(Resample, OutputLengthIsTheTruncatedRateRatio) {
  struct Case {
    RateCase rates;
    int64_t expected;
  };
  // The fractions show truncation rather than rounding up: 44101 samples at half the rate make
  // 22050.5 and give 22050, and 3 samples make 1.5 and give 1.
  const Case cases[] = {{{44100, 44100, 22050}, 22050}, {{44100, 44100, 16000}, 16000},
                        {{44101, 44100, 22050}, 22050}, {{16000, 16000, 22050}, 22050},
                        {{3, 44100, 22050}, 1}};
  for (const Case& c : cases) {
    const at::Tensor output =
        resample_audio(random_waveform(c.rates.samples), c.rates.from_rate, c.rates.to_rate);
    ASSERT_EQ(output.dim(), 1);
    EXPECT_EQ(output.size(0), c.expected)
        << c.rates.samples << " samples, " << c.rates.from_rate << " -> " << c.rates.to_rate;
  }
}

TEST(Resample, HalvingTheRateAveragesNeighbouringPairs) {
  const at::Tensor input = random_waveform(1000);
  const at::Tensor output = resample_audio(input, 44100, 22050);
  // At half the rate, output j reads position 2 * (j + 0.5) - 0.5 = 2j + 0.5, midway between
  // samples 2j and 2j + 1, so each weighs one half. Aligning the first samples instead would just
  // pick every second sample.
  const at::Tensor pair_means = input.view({500, 2}).mean(1);
  EXPECT_TRUE(output.allclose(pair_means, 0.0, 1e-6));
}

// LibTorch forms the source position in float32, which moves the weights by up
// to ~4e-5 at a thousand samples; a wrong alignment moves them by tenths.
constexpr double FORMULA_TOLERANCE = 1e-4;

TEST(Resample, MatchesTheInterpolationFormula) {
  const RateCase cases[] = {{160, 16000, 22050}, {441, 44100, 16000}, {7, 3, 10},
                            {1000, 48000, 22050}};
  for (const RateCase& c : cases) {
    const at::Tensor input = random_waveform(c.samples);
    const at::Tensor output = resample_audio(input, c.from_rate, c.to_rate);
    // The formula takes the real output length, not the rate ratio. For 160 samples from 16000 to
    // 22050 Hz the ratio gives 220.5 but the length is 220, and the source step is 160 / 220.
    const at::Tensor expected = interpolate_directly(input, output.size(0));
    EXPECT_TRUE(output.allclose(expected, 0.0, FORMULA_TOLERANCE))
        << c.samples << " samples, " << c.from_rate << " -> " << c.to_rate;
  }
}

// The two weights sum to 1 and positions past the ends are clamped, so a constant must survive
// everywhere. Mixing in zeros at an edge would show up in the minimum or maximum.
TEST(Resample, ConstantSignalStaysConstant) {
  constexpr float VALUE = -0.37f;
  const RateCase cases[] = {{44100, 44100, 22050}, {22050, 22050, 16000}, {1600, 16000, 24000},
                            {800, 8000, 44100}};
  for (const RateCase& c : cases) {
    const at::Tensor output = resample_audio(at::full({c.samples}, VALUE), c.from_rate, c.to_rate);
    EXPECT_NEAR(output.min().item<float>(), VALUE, 1e-6) << c.from_rate << " -> " << c.to_rate;
    EXPECT_NEAR(output.max().item<float>(), VALUE, 1e-6) << c.from_rate << " -> " << c.to_rate;
  }
}

TEST(Resample, EqualRatesGiveACopyWithItsOwnStorage) {
  const at::Tensor input = random_waveform(300);
  const at::Tensor before = input.clone();
  at::Tensor output = resample_audio(input, 22050, 22050);
  EXPECT_TRUE(output.equal(input));
  // Overwriting the output is what proves the storage is separate: if equal rates returned the
  // input tensor itself, the input would turn to zeros and differ from its clone.
  output.fill_(0.0);
  EXPECT_TRUE(input.equal(before));
}

TEST(Resample, RejectsInputsWithoutAResult) {
  struct Case {
    const char* what;
    at::Tensor input;
    int from_rate;
    int to_rate;
    const char* message_part;
  };
  // The rows with equal rates make sure that the checks come before the shortcut that copies the
  // input. One sample at half the rate makes 0.5, which truncates to a length of 0.
  const Case cases[] = {
      {"zero source rate", at::zeros({100}), 0, 16000, "positive"},
      {"negative target rate", at::zeros({100}), 22050, -16000, "positive"},
      {"both rates zero", at::zeros({100}), 0, 0, "positive"},
      {"empty input", at::zeros({0}), 44100, 22050, "empty"},
      {"empty input at equal rates", at::zeros({0}), 22050, 22050, "empty"},
      {"output of no samples", at::zeros({1}), 44100, 22050, "output length is 0"},
      {"two-dimensional input", at::zeros({2, 100}), 44100, 22050, "1-D"},
  };
  for (const Case& c : cases) {
    // This text contains none of the expected parts, so a call that does not throw fails the
    // search below.
    std::string message = "no exception";
    try {
      resample_audio(c.input, c.from_rate, c.to_rate);
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
  }
}

}  // namespace
