// Filterbanks and log-mel front ends, checked against an independent numpy/torch
// reference (tests/fixtures/mel_reference.py) and against known properties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mel/mel.h"
#include "test_support.h"

namespace {

// The file holds bare float32 values in host byte order, with no header or shape. contiguous()
// comes first because the data pointer of a strided view does not pass through the elements in
// logical order. The byte count assumes 4-byte elements, so pass float tensors only.
void write_floats(const std::string& path, const at::Tensor& values) {
  const at::Tensor flat = values.contiguous();
  kelm_test::write_file(path, std::string(static_cast<const char*>(flat.data_ptr()),
                                          flat.numel() * sizeof(float)));
}

// The result is flat: the element count comes from the file size alone (320 bytes give 80 values),
// and a caller that needs two dimensions restores them with view(). at::empty defaults to float32,
// which matches what the byte copy puts there.
at::Tensor read_floats(const std::string& path) {
  const std::string bytes = kelm_test::read_file(path);
  at::Tensor values = at::empty({static_cast<int64_t>(bytes.size() / sizeof(float))});
  std::memcpy(values.data_ptr(), bytes.data(), bytes.size());
  return values;
}

// Runs the python reference; an empty result makes the calling test fail on shape.
void run_reference(const std::string& arguments) {
  const std::string command = std::string(KELM_PYTHON) + " " +
                              kelm_test::fixture_path("mel_reference.py") + " " + arguments;
  // A fatal gtest assertion needs a void function and leaves only that function. After a failed
  // script the caller therefore still goes on to read the output files.
  ASSERT_EQ(kelm_test::run_shell(command), 0) << command;
}

// Subtraction broadcasts, so two different shapes can still yield a number. The comparisons
// against the reference script check sizes or element counts first. A NaN in either tensor carries
// through max() and fails the bound.
float max_abs_difference(const at::Tensor& a, const at::Tensor& b) {
  return (a - b).abs().max().item<float>();
}

// ---------------------------------------------------------------------------
// Filterbanks

struct BankCase {
  const char* name;  // configuration name of the reference script
  int sample_rate;
  int n_fft;
  int n_mels;
  bool area_norm;
  std::vector<int> first_edges;  // leading edge bins, from the documented values
  std::vector<int> last_edges;   // trailing edge bins
};

// The last edge, bin 743, lies at 743 * 22050 / 2048 = 7999.5 Hz, just under BANK_F_MAX. The bins
// from there up to 1024 belong to no filter.
const BankCase GPT_BANK{"gpt", 22050, 2048, 80, true, {0, 2, 4, 6, 8, 10, 13, 15},
                        {671, 694, 718, 743}};
// Bins are 31.25 Hz apart here, wider than the lowest filters are spaced, so edges can coincide:
// the first filter has its left edge and its centre both on bin 0. The last edge, 256, is exactly
// 8000 Hz, the Nyquist bin.
const BankCase SPEAKER_BANK{"speaker", 16000, 512, 64, false, {0, 0, 1, 2, 3},
                            {225, 235, 245, 256}};

constexpr float BANK_F_MAX = 8000.0f;

struct ReferenceBank {
  at::Tensor fb;    // [n_mels, n_freqs]
  at::Tensor bins;  // [n_mels + 2] edge bins
  at::Tensor hz;    // [n_mels + 2] edge frequencies
};

// Each configuration runs the script once per process and is then served from the map. The
// returned reference stays valid because std::map does not move its elements on insertion. The
// name is the whole key, so two cases with one name would share a result.
const ReferenceBank& reference_bank(const BankCase& bank) {
  static std::map<std::string, ReferenceBank> cache;
  auto found = cache.find(bank.name);
  if (found != cache.end()) return found->second;
  const std::string prefix = kelm_test::temp_path(std::string("bank_") + bank.name);
  run_reference(std::string("filterbank ") + bank.name + " " + prefix);
  ReferenceBank reference{read_floats(prefix + ".fb").view({bank.n_mels, -1}),
                          read_floats(prefix + ".bins"), read_floats(prefix + ".hz")};
  return cache.emplace(bank.name, reference).first->second;
}

// The normalisation is a separate argument rather than bank.area_norm, so that a test can build
// the same bank both ways.
at::Tensor build_bank(const BankCase& bank, bool area_norm) {
  return create_mel_filterbank(bank.sample_rate, bank.n_fft, bank.n_mels, 0.0f, BANK_F_MAX,
                               area_norm);
}

// Edge bins read off a bank: the centre of filter m is bins[m + 1] (its peak), and
// the right edge of the last filter is one past its last non-zero bin.
std::vector<int> edges_from_bank(const at::Tensor& fb) {
  // The list has n_mels + 1 entries, from bins[1] to bins[n_mels + 1], because the left edge of
  // the first filter has no peak to reveal it. For the speaker bank the last non-zero bin is 255,
  // which gives the closing edge 256.
  std::vector<int> edges;
  for (int64_t m = 0; m < fb.size(0); ++m) edges.push_back(fb[m].argmax().item<int>());
  const at::Tensor last_support = fb[fb.size(0) - 1].nonzero();
  edges.push_back(last_support.max().item<int>() + 1);
  return edges;
}

class FilterbankTest : public ::testing::TestWithParam<BankCase> {};

TEST_P(FilterbankTest, MatchesIndependentReference) {
  const BankCase& bank = GetParam();
  const at::Tensor fb = build_bank(bank, bank.area_norm);
  const at::Tensor& expected = reference_bank(bank).fb;
  ASSERT_EQ(fb.sizes(), expected.sizes());
  EXPECT_EQ(fb.size(1), bank.n_fft / 2 + 1);
  // The tolerance scales with the largest reference weight. Area-normalised peaks are 2 over a
  // width in Hz and so far below 1, where a fixed 1e-6 would be a much looser check than it is for
  // a bank with unit peaks.
  EXPECT_LE(max_abs_difference(fb, expected), 1e-6f * expected.abs().max().item<float>());
}

TEST_P(FilterbankTest, EdgeBinsMatchListedValues) {
  const BankCase& bank = GetParam();
  const at::Tensor reference_bins = reference_bank(bank).bins;
  ASSERT_EQ(reference_bins.numel(), bank.n_mels + 2);
  const std::vector<int> all(reference_bins.data_ptr<float>(),
                             reference_bins.data_ptr<float>() + reference_bins.numel());
  EXPECT_EQ(std::vector<int>(all.begin(), all.begin() + bank.first_edges.size()),
            bank.first_edges);
  EXPECT_EQ(std::vector<int>(all.end() - bank.last_edges.size(), all.end()), bank.last_edges);

  // The bank itself, without area normalisation so that every peak is 1.
  const std::vector<int> from_bank = edges_from_bank(build_bank(bank, false));
  // The bank cannot show bins[0], so both sides drop it: for the GPT bank the seven values 2, 4,
  // 6, 8, 10, 13, 15 are compared. The trailing comparison needs no shift, since both lists end
  // with the right edge of the last filter.
  EXPECT_EQ(std::vector<int>(from_bank.begin(), from_bank.begin() + bank.first_edges.size() - 1),
            std::vector<int>(bank.first_edges.begin() + 1, bank.first_edges.end()));
  EXPECT_EQ(std::vector<int>(from_bank.end() - bank.last_edges.size(), from_bank.end()),
            bank.last_edges);
}

TEST_P(FilterbankTest, PeaksAreOneOrTwoOverTheFilterWidth) {
  const BankCase& bank = GetParam();
  const ReferenceBank& reference = reference_bank(bank);
  const at::Tensor plain = build_bank(bank, false);
  const at::Tensor normalised = build_bank(bank, true);
  const auto edges = reference.bins.accessor<float, 1>();
  const auto hz = reference.hz.accessor<float, 1>();
  for (int m = 0; m < bank.n_mels; ++m) {
    if (edges[m + 1] == edges[m + 2]) continue;  // empty falling edge: no peak is written
    const int centre = static_cast<int>(edges[m + 1]);
    // The first operand is widened before the subtraction, so the difference of two close float
    // frequencies is formed in double and adds no rounding of its own to the expected peak.
    const double width = static_cast<double>(hz[m + 2]) - hz[m];
    EXPECT_EQ(plain[m].max().item<float>(), 1.0f) << "filter " << m;
    EXPECT_EQ(plain[m][centre].item<float>(), 1.0f) << "filter " << m;
    EXPECT_NEAR(normalised[m][centre].item<float>(), 2.0 / width, 1e-6 * (2.0 / width))
        << "filter " << m;
  }
}

TEST_P(FilterbankTest, BinsAboveTheLastRightEdgeAreZero) {
  const BankCase& bank = GetParam();
  const at::Tensor fb = build_bank(bank, bank.area_norm);
  const int last_right = bank.last_edges.back();
  // The slice is never empty: it covers bins 743 to 1024 for the GPT bank and the single bin 256
  // for the speaker bank. Together with the positive weight one bin lower, this fixes the right
  // edge exactly.
  EXPECT_EQ(fb.slice(1, last_right).abs().max().item<float>(), 0.0f);
  EXPECT_GT(fb[bank.n_mels - 1][last_right - 1].item<float>(), 0.0f);
}

// The generator turns the configuration name into the test name suffix, so names must be unique
// and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Banks, FilterbankTest, ::testing::Values(GPT_BANK, SPEAKER_BANK),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FilterbankFMax, NonPositiveMeansHalfTheSampleRate) {
  for (const BankCase& bank : {GPT_BANK, SPEAKER_BANK}) {
    const at::Tensor half_rate =
        create_mel_filterbank(bank.sample_rate, bank.n_fft, bank.n_mels, 0.0f,
                              static_cast<float>(bank.sample_rate) / 2.0f, bank.area_norm);
    // Only the GPT bank can expose a wrong default of 8000 Hz here, because half of 16000 is 8000
    // as well. Exact equality is fair since both calls should run the same arithmetic on the same
    // limit.
    for (float f_max : {0.0f, -1.0f}) {
      const at::Tensor fb = create_mel_filterbank(bank.sample_rate, bank.n_fft, bank.n_mels,
                                                  0.0f, f_max, bank.area_norm);
      EXPECT_TRUE(fb.equal(half_rate)) << bank.name << " f_max " << f_max;
    }
  }
  // At 22050 Hz the top filter then reaches the last bins below Nyquist.
  const at::Tensor full_band = create_mel_filterbank(22050, 2048, 80, 0.0f, 0.0f, false);
  // Bin 1023 is at about 11014 Hz, just below the limit of 11025 Hz. With an upper limit of 8000
  // Hz it would be zero.
  EXPECT_GT(full_band[79][1023].item<float>(), 0.0f);
}

// ---------------------------------------------------------------------------
// Front ends

struct FrontEnd {
  const char* name;  // configuration name of the reference script
  const char* label;
  int sample_rate;
  int n_mels;
  float log_floor;
  std::function<at::Tensor(const at::Tensor&)> run;
};

// The undefined tensor asks for the mel without per-bin division, so GPT and SPEAKER can be run
// through the same one-argument call and compared with plain log values.
const FrontEnd GPT{"gpt", "GPT mel", 22050, 80, 1e-5f,
                   [](const at::Tensor& audio) { return compute_mel_gpt(audio, at::Tensor()); }};
const FrontEnd SPEAKER{"speaker", "Speaker mel", 16000, 64, 1e-6f,
                       [](const at::Tensor& audio) { return compute_mel_speaker(audio); }};

// Returns the reference mel flat, so callers flatten their own result before subtracting. The
// temporary files are named by kind alone: a second call of the same kind overwrites the first,
// which is fine because the values are read back before returning.
at::Tensor reference_mel(const std::string& kind, const at::Tensor& audio) {
  const std::string input = kelm_test::temp_path("mel_in_" + kind);
  const std::string output = kelm_test::temp_path("mel_out_" + kind);
  write_floats(input, audio);
  run_reference("mel " + kind + " " + input + " " + output);
  return read_floats(output);
}

// Reseeding on every call makes the samples depend on the length only, whatever ran before. Values
// lie in [-0.5, 0.5), and length 0 gives an empty tensor. The seed is set on the global generator,
// so later draws are affected too.
at::Tensor random_waveform(int64_t length) {
  at::manual_seed(7);
  return at::rand({length}) - 0.5;
}

TEST(MelFrontEnd, SilenceGivesTheLogOfTheFloor) {
  for (const FrontEnd& front_end : {GPT, SPEAKER}) {
    const at::Tensor mel = front_end.run(at::zeros({front_end.sample_rate}));
    const double expected = std::log(static_cast<double>(front_end.log_floor));
    // Checking both minimum and maximum pins every cell to the floor: ln(1e-5) = -11.51 for GPT
    // and ln(1e-6) = -13.82 for the speaker.
    EXPECT_NEAR(mel.min().item<float>(), expected, 1e-5) << front_end.name;
    EXPECT_NEAR(mel.max().item<float>(), expected, 1e-5) << front_end.name;
  }
}

TEST(MelFrontEnd, FrameCountsAndShapeLine) {
  struct Case {
    const FrontEnd& front_end;
    int64_t samples;
    int64_t frames;
  };
  // The count is 1 + samples / hop in integer division, with a hop of 256 for GPT and 160 for the
  // speaker: 132300 / 256 = 516, hence 517 frames. The pairs 255/256 and 159/160 sit on either
  // side of the first step, and no samples still give one frame.
  const Case cases[] = {{GPT, 132300, 517}, {GPT, 0, 1},     {GPT, 255, 1},    {GPT, 256, 2},
                        {SPEAKER, 48000, 301}, {SPEAKER, 0, 1}, {SPEAKER, 159, 1},
                        {SPEAKER, 160, 2}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const at::Tensor mel = c.front_end.run(random_waveform(c.samples));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const std::vector<int64_t> shape{1, c.front_end.n_mels, c.frames};
    EXPECT_EQ(mel.sizes(), shape) << c.front_end.name << " " << c.samples;
    const std::string line = std::string("[mel] ") + c.front_end.label + ": [1, " +
                             std::to_string(c.front_end.n_mels) + ", " +
                             std::to_string(c.frames) + "]\n";
    EXPECT_EQ(printed, line);
  }
}

// Float32 FFT rounding reaches ~3e-4 in the weak DC bin of the pre-emphasised
// speaker signal; a symmetric instead of periodic window already moves the GPT
// mel by ~1e-2 and reflected instead of zero padding by more than 1.
constexpr float REFERENCE_LOG_TOLERANCE = 1e-3f;

TEST(MelFrontEnd, RandomSignalMatchesIndependentReference) {
  for (const FrontEnd& front_end : {GPT, SPEAKER}) {
    // The extra 37 samples keep the length off a multiple of the hop (11062 and 8037 samples), so
    // the handling of an uneven end is compared too.
    const at::Tensor audio = random_waveform(front_end.sample_rate / 2 + 37);
    // A plain tensor copy shares its storage and would change along with the input; only a clone
    // can show a modification.
    const at::Tensor before = audio.clone();
    const at::Tensor mel = front_end.run(audio);
    const at::Tensor expected = reference_mel(front_end.name, audio);
    ASSERT_EQ(expected.numel(), mel.numel()) << front_end.name;
    EXPECT_LT(max_abs_difference(mel.flatten(), expected), REFERENCE_LOG_TOLERANCE)
        << front_end.name;
    EXPECT_TRUE(audio.equal(before)) << front_end.name << " modified its input";
  }
}

TEST(MelFrontEnd, PreEmphasisOfAConstantKeepsTheFirstSampleAndLeavesThreePercent) {
  constexpr float VALUE = 0.6f;
  // Pre-emphasis subtracts 0.97 of the previous sample, so a constant 0.6 becomes 0.6 - 0.582 =
  // 0.018, which is 0.03 * 0.6. The first sample has no predecessor and stays 0.6. The
  // "speaker_plain" reference is given this signal already emphasised.
  at::Tensor emphasised = at::full({8000}, 0.03f * VALUE);
  emphasised[0] = VALUE;
  const at::Tensor mel = compute_mel_speaker(at::full({8000}, VALUE));
  const at::Tensor expected = reference_mel("speaker_plain", emphasised);
  ASSERT_EQ(expected.numel(), mel.numel());
  EXPECT_LT(max_abs_difference(mel.flatten(), expected), REFERENCE_LOG_TOLERANCE);
}

TEST(MelFrontEnd, GptMelIsDividedByMelStatsPerBin) {
  const at::Tensor audio = random_waveform(4000);
  const at::Tensor plain = compute_mel_gpt(audio, at::Tensor());
  at::manual_seed(3);
  // The offset keeps the divisors in [0.5, 1.5), away from zero.
  const at::Tensor stats = at::rand({80}) + 0.5;
  const at::Tensor divided = compute_mel_gpt(audio, stats);

  at::Tensor expected = plain.clone();
  auto values = expected.accessor<float, 3>();
  const auto divisors = stats.accessor<float, 1>();
  for (int64_t bin = 0; bin < values.size(1); ++bin) {
    for (int64_t frame = 0; frame < values.size(2); ++frame) values[0][bin][frame] /= divisors[bin];
  }
  EXPECT_LT(max_abs_difference(divided, expected), 1e-5f);
  // An empty stats tensor must act exactly like an undefined one, bit for bit.
  EXPECT_TRUE(compute_mel_gpt(audio, at::empty({0})).equal(plain));
}

TEST(MelFrontEnd, RejectsMalformedInput) {
  const auto message_of = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no exception";
  };
  const at::Tensor two_dims = at::zeros({2, 1000});
  // This text comes from LibTorch's accessor, not from a check in the front end. Adding an
  // explicit dimension check to the speaker path would change the message and this expectation
  // with it.
  EXPECT_NE(message_of([&] { compute_mel_speaker(two_dims); }).find("TensorAccessor expected"),
            std::string::npos);
  EXPECT_NE(message_of([&] { compute_mel_gpt(two_dims, at::Tensor()); }).find("1-D"),
            std::string::npos);
  EXPECT_NE(message_of([] { compute_mel_gpt(at::zeros({1000}), at::ones({79})); }),
            "no exception");
}

}  // namespace
