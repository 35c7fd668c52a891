// Score filtering and drawing, code generation with forced outcomes, and the
// latent pass against the states generation worked from.
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gpt_decoder/gpt_decoder.h"
#include "test_support.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// The last id of the code vocabulary, which runs from 0 to 1025.
constexpr int kStop = 1025;
constexpr int64_t kWidth = 1024;
constexpr int64_t kAudioVocab = 1026;

// One full-size decoder per test program, with default (random) weights.
GPTDecoder& decoder() {
  // Seeded before construction, so the weights are the same whichever test runs first. Tests share
  // this one decoder, so changes to its weights must be undone.
  static GPTDecoder shared = [] {
    torch::manual_seed(11);
    return GPTDecoder();
  }();
  return shared;
}

// Laid out as [batch, width, positions]: 32 conditioning positions of 1024 values.
at::Tensor random_conditioning() { return at::randn({1, kWidth, 32}); }

// The upper bound is exclusive, so ids run from 1 to 6680. Id 0 is left out; generation_states
// uses it as the mark after the text.
at::Tensor random_text(int64_t length) { return at::randint(1, 6681, {1, length}, at::kLong); }

// ---- score filtering -----------------------------------------------------------

struct FilterCase {
  // The cases below fill these fields by position, so reordering the fields would silently change
  // their meaning.
  const char* name;
  std::vector<float> logits;
  float temperature;
  int top_k;
  float top_p;
  float penalty;
  std::vector<int> history;
  std::vector<float> expected;
};

// Logs of 0.5, 0.3, 0.1 and almost 0.1 sum to nearly 1 as probabilities, so softmax gives those
// numbers back and the top-p cases can be worked out by hand.
const float kHalf = std::log(0.5f);
const float kThreeTenths = std::log(0.3f);
const float kTenth = std::log(0.1f);
const float kJustUnderTenth = std::log(0.1f) - 1e-5f;  // orders the tie of the 0.1 pair

class GptDecoderFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(GptDecoderFilter, ProducesTheExpectedScores) {
  const FilterCase& c = GetParam();
  const at::Tensor logits = torch::tensor(c.logits);
  // A real copy is needed: a plain assignment would share storage, and the check for changed input
  // could not fail.
  const at::Tensor original = logits.clone();
  const at::Tensor scores =
      gpt_filter_scores(logits, c.temperature, c.top_k, c.top_p, c.penalty, c.history);
  // Equal infinities count as close, so removed entries can be compared in the same call.
  EXPECT_TRUE(at::allclose(scores, torch::tensor(c.expected), 1e-6, 1e-6))
      << "got " << scores << "\nexpected " << torch::tensor(c.expected);
  EXPECT_TRUE(at::equal(logits, original)) << "the input scores were changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GptDecoderFilter,
    ::testing::Values(
        FilterCase{"PenaltyDividesPositiveMultipliesNegative", {10, -10, 3, 0}, 1, 0, 1, 5,
                   {0, 1, 3}, {2, -50, 3, 0}},
        FilterCase{"PenaltyAppliesOncePerOccurrence", {10, 1}, 1, 0, 1, 5, {0, 0}, {0.4f, 1}},
        FilterCase{"PenaltyOneLeavesScores", {10, -10}, 1, 0, 1, 1, {0, 1, 1}, {10, -10}},
        FilterCase{"PenaltyIgnoresIdsOutsideVocabulary", {10, -10}, 1, 0, 1, 5, {-1, 2, 1026},
                   {10, -10}},
        FilterCase{"TemperatureOneLeavesScores", {1, -2}, 1, 0, 1, 1, {}, {1, -2}},
        FilterCase{"TemperatureZeroLeavesScores", {1, -2}, 0, 0, 1, 1, {}, {1, -2}},
        FilterCase{"TemperatureNegativeLeavesScores", {1, -2}, -1, 0, 1, 1, {}, {1, -2}},
        FilterCase{"TemperatureDividesScores", {1, -2}, 0.5f, 0, 1, 1, {}, {2, -4}},
        FilterCase{"TopKKeepsTies", {7, 5, 3, 5}, 1, 2, 1, 1, {}, {7, 5, -kInf, 5}},
        FilterCase{"TopKActsOnPenalisedScores", {10, 9, 1}, 1, 1, 1, 5, {0}, {-kInf, 9, -kInf}},
        FilterCase{"TopKWholeVocabularyKeepsAll", {1, 3, 2}, 1, 3, 1, 1, {}, {1, 3, 2}},
        FilterCase{"TopKZeroKeepsAll", {1, 3, 2}, 1, 0, 1, 1, {}, {1, 3, 2}},
        FilterCase{"TopKNegativeKeepsAll", {1, 3, 2}, 1, -1, 1, 1, {}, {1, 3, 2}},
        FilterCase{"TopPKeepsEntriesWhoseHigherRankedMassIsWithinBound",
                   {kTenth, -kInf, kHalf, kJustUnderTenth, kThreeTenths}, 1, 0, 0.85f, 1, {},
                   {kTenth, -kInf, kHalf, -kInf, kThreeTenths}},
        FilterCase{"TopPOneKeepsAll", {kHalf, kThreeTenths, kTenth}, 1, 0, 1, 1, {},
                   {kHalf, kThreeTenths, kTenth}},
        FilterCase{"TopPZeroKeepsAll", {kHalf, kThreeTenths, kTenth}, 1, 0, 0, 1, {},
                   {kHalf, kThreeTenths, kTenth}},
        FilterCase{"TopPActsOnScaledScores", {kHalf, kThreeTenths, kTenth, kJustUnderTenth}, 2, 0,
                   0.85f, 1, {},
                   {kHalf / 2, kThreeTenths / 2, kTenth / 2, kJustUnderTenth / 2}},
        FilterCase{"TopPActsAfterTopK", {kHalf, kThreeTenths, kTenth, kJustUnderTenth}, 1, 2,
                   0.5f, 1, {}, {kHalf, -kInf, -kInf, -kInf}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// ---- drawing ---------------------------------------------------------------------

TEST(GptDecoderSampling, TopKOneMakesTheDrawCertain) {
  const at::Tensor logits = at::randn({kAudioVocab});
  const int best = static_cast<int>(logits.argmax().item<int64_t>());
  for (int draw = 0; draw < 20; ++draw) {
    // With one surviving score its probability is 1, so the draw must return it. The empty history
    // keeps the penalty from moving the maximum.
    EXPECT_EQ(decoder()->sample_token(logits, 0.75f, 1, 0.85f, 5.0f, {}), best);
  }
}

// Twenty codes drawn as generation draws them, each code joining the history.
std::vector<int> draw_sequence(const at::Tensor& logits,
                               const std::function<int(const std::vector<int>&)>& draw) {
  std::vector<int> codes;
  // The draw sees the codes so far, without the one being drawn, so the repetition penalty builds
  // up as it does in generation.
  for (int i = 0; i < 20; ++i) codes.push_back(draw(codes));
  return codes;
}

TEST(GptDecoderSampling, EachCodeIsOneMultinomialDrawFromTheDefaultGenerator) {
  const at::Tensor logits = at::randn({kAudioVocab}) * 3;
  const auto sampled = [&](const std::vector<int>& history) {
    return decoder()->sample_token(logits, 0.75f, 50, 0.85f, 5.0f, history);
  };
  // Rebuilds a draw from its parts: filter, softmax, one multinomial draw. Equal sequences also
  // show that sample_token takes no further random numbers, since those would shift the later
  // draws.
  const auto direct = [&](const std::vector<int>& history) {
    const at::Tensor scores = gpt_filter_scores(logits, 0.75f, 50, 0.85f, 5.0f, history);
    return static_cast<int>(at::multinomial(at::softmax(scores, -1), 1).item<int64_t>());
  };

  torch::manual_seed(2024);
  const std::vector<int> first = draw_sequence(logits, sampled);
  // Carries on from where the generator stands after the first sequence. It has to differ, or the
  // equalities below would prove nothing about seeding.
  const std::vector<int> unseeded = draw_sequence(logits, sampled);
  torch::manual_seed(2024);
  const std::vector<int> again = draw_sequence(logits, sampled);
  torch::manual_seed(2024);
  const std::vector<int> reference = draw_sequence(logits, direct);

  EXPECT_EQ(first, again);
  EXPECT_EQ(first, reference);
  EXPECT_NE(first, unseeded);
}

// ---- generation --------------------------------------------------------------------

// Tests that rewrite the code head to force outcomes; the head is restored after each.
class GptDecoderWithHead : public ::testing::Test {
 protected:
  void SetUp() override {
    // detach alone shares storage with the parameter, so clone is what preserves the values once a
    // test overwrites the head.
    saved_weight_ = decoder()->mel_head->weight.detach().clone();
    saved_bias_ = decoder()->mel_head->bias.detach().clone();
  }
  // Restores in place, so the shared decoder keeps the same parameter tensors. Writing to them
  // needs gradient mode off.
  void TearDown() override {
    torch::NoGradGuard no_grad;
    decoder()->mel_head->weight.copy_(saved_weight_);
    decoder()->mel_head->bias.copy_(saved_bias_);
  }

  // Every step then sees the same scores: `bias` where given, 0 elsewhere.
  static void force_scores(const std::vector<std::pair<int, float>>& bias) {
    torch::NoGradGuard no_grad;
    // With zero weights the decoder state no longer matters, and each code's score is its bias
    // alone.
    decoder()->mel_head->weight.zero_();
    decoder()->mel_head->bias.zero_();
    for (const auto& [code, score] : bias) decoder()->mel_head->bias[code] = score;
  }

  // Unlike force_scores, this leaves the other codes dependent on the state. The stop code gets a
  // constant score so low that its softmax probability vanishes, so generation runs to its budget.
  static void forbid_stop() {
    torch::NoGradGuard no_grad;
    decoder()->mel_head->weight[kStop].zero_();
    decoder()->mel_head->bias[kStop] = -1e4;
  }

  // Generates with top-k 1 (certain draws) and returns the codes as a list and stderr.
  static std::pair<std::vector<int64_t>, std::string> generate(int max_tokens, float penalty,
                                                               int64_t text_length = 4) {
    testing::internal::CaptureStderr();
    const at::Tensor codes = decoder()->generate(random_conditioning(), random_text(text_length),
                                                 0.75f, 1, 0.85f, penalty, max_tokens);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(codes.dim(), 2);
    EXPECT_EQ(codes.size(0), 1);
    EXPECT_EQ(codes.scalar_type(), at::kLong);
    // The codes are read through a raw pointer below, which needs them next to each other in
    // memory.
    const at::Tensor row = codes[0].contiguous();
    return {std::vector<int64_t>(row.data_ptr<int64_t>(), row.data_ptr<int64_t>() + row.numel()),
            log};
  }

 private:
  at::Tensor saved_weight_;
  at::Tensor saved_bias_;
};

struct BudgetCase {
  const char* name;
  int max_tokens;
  float penalty;
  // Pairs of code and score for force_scores; codes not named score 0.
  std::vector<std::pair<int, float>> scores;
  std::vector<int64_t> expected;
};

// Takes the parameter interface alone, because TestWithParam would bring in a second Test base
// next to the one from GptDecoderWithHead.
class GptDecoderBudget : public GptDecoderWithHead,
                         public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(GptDecoderBudget, ReturnsTheForcedCodes) {
  const BudgetCase& c = GetParam();
  force_scores(c.scores);
  const auto [codes, log] = generate(c.max_tokens, c.penalty);
  EXPECT_EQ(codes, c.expected);
  // The logged count leaves out the stop code, so stopping at once reports 0 audio tokens.
  EXPECT_EQ(log, "[gpt] Pass 1: " + std::to_string(c.expected.size()) + " audio tokens\n");
}

// With penalty 2, code 7 scores 10, 5, 2.5 on its first three steps, so the stop
// code (3) wins on the third.
INSTANTIATE_TEST_SUITE_P(
    Budgets, GptDecoderBudget,
    ::testing::Values(BudgetCase{"BudgetOneSamplesOne", 1, 1, {{7, 1}}, {7}},
                      BudgetCase{"BudgetZeroStillSamplesOne", 0, 1, {{7, 1}}, {7}},
                      BudgetCase{"NegativeBudgetStillSamplesOne", -3, 1, {{7, 1}}, {7}},
                      BudgetCase{"StopFirstGivesNoCodes", 5, 1, {{kStop, 1}}, {}},
                      BudgetCase{"StopFirstWithZeroBudgetGivesNoCodes", 0, 1, {{kStop, 1}}, {}},
                      BudgetCase{"BudgetBoundsTheCount", 4, 1, {{1024, 1}}, {1024, 1024, 1024, 1024}},
                      BudgetCase{"StopEndsGenerationAndIsRemoved", 10, 2, {{7, 10}, {kStop, 3}},
                                 {7, 7}}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

// The budget at speed 1, up to the last audio positions; the short run stops
// after a few progress lines.
TEST_F(GptDecoderWithHead, FullBudgetWithoutStopReturnsEveryCodeAndReportsProgress) {
  const int budget = kelm_test::short_run() ? 120 : 602;
  // Penalty 1 leaves the score of code 3 unchanged however often it occurs, so it wins every step.
  force_scores({{3, 1}});
  const auto [codes, log] = generate(budget, 1);
  EXPECT_EQ(codes, std::vector<int64_t>(budget, 3));
  std::string expected_log;
  // One line for each multiple of 50 below the budget: a budget of 120 gives lines at 50 and 100,
  // and 602 gives twelve, the last at 600.
  for (int i = 50; i < budget; i += 50) {
    expected_log += "[gpt] Generated " + std::to_string(i) + "/" + std::to_string(budget) +
                    " tokens...\n";
  }
  expected_log += "[gpt] Pass 1: " + std::to_string(budget) + " audio tokens\n";
  EXPECT_EQ(log, expected_log);
}

// ---- failures and gradient mode ----------------------------------------------------------

TEST(GptDecoderGradMode, LatentsCarryNoGradientAndModeIsRestored) {
  // Both conditions are needed for the test to mean anything: with gradients off or weights that
  // need none, the latents would carry no gradient anyway.
  ASSERT_TRUE(decoder()->mel_head->weight.requires_grad());
  ASSERT_TRUE(torch::GradMode::is_enabled());
  testing::internal::CaptureStderr();
  const at::Tensor latents = decoder()->extract_latents(
      random_conditioning(), random_text(3), at::randint(0, 1024, {1, 4}, at::kLong));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(latents.requires_grad());
  EXPECT_TRUE(torch::GradMode::is_enabled());
}

struct TooLongTextCase {
  const char* name;
  std::function<void(const at::Tensor& text)> run;
};

class GptDecoderTooLongText : public ::testing::TestWithParam<TooLongTextCase> {};

// The exception leaves the pass early, so gradient mode has to be restored while the stack
// unwinds. Text of 403 ids is what makes both passes throw.
TEST_P(GptDecoderTooLongText, FailsAndRestoresGradMode) {
  ASSERT_TRUE(torch::GradMode::is_enabled());
  EXPECT_THROW(GetParam().run(random_text(403)), c10::Error);
  EXPECT_TRUE(torch::GradMode::is_enabled());
}

INSTANTIATE_TEST_SUITE_P(
    Passes, GptDecoderTooLongText,
    ::testing::Values(TooLongTextCase{"Generate",
                                      [](const at::Tensor& text) {
                                        // The budget of 5 is small, so the text is the only long
                                        // part of the request.
                                        decoder()->generate(random_conditioning(), text, 0.75f,
                                                            50, 0.85f, 5.0f, 5);
                                      }},
                      TooLongTextCase{"ExtractLatents",
                                      [](const at::Tensor& text) {
                                        decoder()->extract_latents(
                                            random_conditioning(), text,
                                            at::zeros({1, 5}, at::kLong));
                                      }}),
    [](const ::testing::TestParamInfo<TooLongTextCase>& info) {
      return std::string(info.param.name);
    });

// ---- latent extraction ---------------------------------------------------------------------

struct LatentShapeCase {
  // Number of codes passed in, and number of latent frames expected back: three fewer.
  int64_t codes;
  int64_t frames;
};

class GptDecoderLatentShape : public ::testing::TestWithParam<LatentShapeCase> {};

TEST_P(GptDecoderLatentShape, KeepsAllButTheLastThreeCodes) {
  const LatentShapeCase& c = GetParam();
  testing::internal::CaptureStderr();
  // The upper bound is exclusive, so codes run from 0 to 1023 and neither the start code 1024 nor
  // the stop code appears.
  const at::Tensor latents = decoder()->extract_latents(
      random_conditioning(), random_text(5), at::randint(0, 1024, {1, c.codes}, at::kLong));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(latents.sizes().vec(), (std::vector<int64_t>{1, c.frames, kWidth}));
  EXPECT_EQ(log, "[gpt] Pass 2: latents [1, " + std::to_string(c.frames) + ", 1024]\n");
}

// Three codes are the edge case: the result is an empty tensor of shape [1, 0, 1024], not an
// error. Ten codes leave seven frames.
INSTANTIATE_TEST_SUITE_P(Codes, GptDecoderLatentShape,
                         ::testing::Values(LatentShapeCase{3, 0}, LatentShapeCase{10, 7}));

// The states generation sampled from, rebuilt step by step with a cache from the
// documented prompt layout, each passed through final_norm: [1, count, 1024].
at::Tensor generation_states(const at::Tensor& cond, const at::Tensor& text,
                             const std::vector<int64_t>& codes, int64_t count) {
  GPTDecoderImpl& d = *decoder();
  const at::Tensor& text_rows = d.text_pos_embedding->emb->weight;
  const at::Tensor& audio_rows = d.mel_pos_embedding->emb->weight;
  // The text is enclosed by id 261 in front and id 0 behind, so 8 ids become 10 rows. Text
  // positions count from the front mark.
  const at::Tensor marked = at::cat({torch::tensor({{261L}}), text, torch::tensor({{0L}})}, 1);
  const at::Tensor text_emb = d.text_embedding(marked) + text_rows.narrow(0, 0, marked.size(1));
  // The start code 1024 takes audio position 0, which moves every generated code one position on.
  const at::Tensor start = d.mel_embedding->weight[1024] + audio_rows[0];
  KVCache cache;
  // The prompt is the conditioning rows, the text rows and the start row in that order. With 32
  // conditioning positions and 8 text ids that is 32 + 10 + 1 = 43 rows, all entered into the
  // cache at once.
  at::Tensor h = d.run_transformer(
      at::cat({cond[0].t(), text_emb[0], start.unsqueeze(0)}, 0).unsqueeze(0), &cache);
  // Only the last prompt row matters here: it is the state the first code is sampled from.
  std::vector<at::Tensor> states = {d.final_norm(h.select(1, h.size(1) - 1))};
  for (int64_t p = 1; p < count; ++p) {
    // Code p - 1 is the input at audio position p, so `count` states use only the first count - 1
    // codes.
    const at::Tensor x = d.mel_embedding->weight[codes[p - 1]] + audio_rows[p];
    // Each call passes one row and relies on the cache for everything before it, so the steps must
    // run in order on the same cache.
    states.push_back(d.final_norm(d.run_transformer(x.view({1, 1, kWidth}), &cache).select(1, 0)));
  }
  return at::stack(states, 1);
}

TEST_F(GptDecoderWithHead, LatentFramesAreTheStatesGenerationSampledFrom) {
  constexpr int kCodes = 10;
  forbid_stop();
  const at::Tensor cond = random_conditioning();
  const at::Tensor text = random_text(8);
  testing::internal::CaptureStderr();
  // Temperature, top-p and penalty of 1 leave the scores as they are, and top-k 1 takes the
  // largest. Each code is therefore the plain argmax of the head, which is what the check below
  // relies on.
  const at::Tensor codes = decoder()->generate(cond, text, 1.0f, 1, 1.0f, 1.0f, kCodes);
  const at::Tensor latents = decoder()->extract_latents(cond, text, codes);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(codes.size(1), kCodes);
  ASSERT_EQ(latents.size(1), kCodes - 3);

  // Starts only here, so generation and the latent pass above run with gradient mode as a caller
  // would have it.
  torch::NoGradGuard no_grad;
  const std::vector<int64_t> code_list(codes.data_ptr<int64_t>(),
                                       codes.data_ptr<int64_t>() + kCodes);
  // With top-k 1 each code is the best score of the state before it.
  const at::Tensor best = decoder()->mel_head(latents[0]).argmax(-1);
  // Frame p must predict code p itself, not the one after it, so an offset by one position fails
  // here.
  for (int64_t p = 0; p < latents.size(1); ++p) {
    EXPECT_EQ(best[p].item<int64_t>(), code_list[p]) << "audio position " << p;
  }
  const at::Tensor expected = generation_states(cond, text, code_list, latents.size(1));
  const double difference = (latents - expected).abs().max().item<double>();
  // The bound scales with the largest expected value, since rounding differs between a cached step
  // and a pass over all rows.
  EXPECT_LT(difference, 1e-5 * expected.abs().max().item<double>());
}

// Generation keeps the states it sampled from; they must equal the cache-free
// pass over the same codes. A request's own generator makes the codes
// independent of the default generator. The short run's longer case has 20
// codes instead of 40: the decoder steps are its slowest work there.
TEST_F(GptDecoderWithHead, KeptLatentsEqualTheCacheFreePassAndSeedsArePrivate) {
  forbid_stop();
  struct Case {
    uint64_t seed;
    int64_t text_length;
    int codes;
  };
  const int longer = kelm_test::short_run() ? 20 : 40;
  for (const Case& c : {Case{3, 4, 12}, Case{5, 24, longer}}) {
    SCOPED_TRACE(c.seed);
    const at::Tensor cond = random_conditioning();
    const at::Tensor text = random_text(c.text_length);
    // Builds a new generator from the seed on every call. One kept across calls would carry on
    // from its advanced state, and the second run would draw different codes.
    const auto run = [&] {
      SamplingSettings settings{0.75f, 50, 0.85f, 5.0f, c.codes,
                                at::make_generator<at::CPUGeneratorImpl>(c.seed)};
      return decoder()->generate_with_latents(cond, text, settings, {});
    };
    testing::internal::CaptureStderr();
    torch::manual_seed(1);
    const Generation g = run();
    // A different default seed from the first run: any draw taken from the default generator would
    // be likely to change the codes.
    torch::manual_seed(2);
    const Generation again = run();
    // Feeds the generated codes back in, so both sets of latents describe the same sequence.
    const at::Tensor second_pass = decoder()->extract_latents(cond, text, g.codes);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(g.codes.size(1), c.codes);
    EXPECT_TRUE(at::equal(g.codes, again.codes)) << "the default generator changed the codes";
    ASSERT_EQ(g.latents.sizes(), second_pass.sizes());
    // Size of the difference relative to the size of the result, taken over all frames together.
    const double relative = ((g.latents - second_pass).norm() / second_pass.norm()).item<double>();
    EXPECT_LE(relative, 1e-5);
    // Searches the log instead of comparing all of it, because the two generation runs write to
    // the same capture.
    EXPECT_NE(log.find("[gpt] Pass 2: latents [1, " + std::to_string(c.codes - 3) + ", 1024]\n"),
              std::string::npos)
        << log;
  }
}

// The conditioning positions' cache, made once, gives the generation of a
// prompt pass over the whole prompt: the same codes and the same latent frames
// up to the rounding of products over fewer rows.
TEST_F(GptDecoderWithHead, AConditioningPrefixGivesTheSameGeneration) {
  forbid_stop();
  const at::Tensor cond = random_conditioning();
  const ConditioningPrefix prefix = decoder()->conditioning_prefix(cond);
  ASSERT_EQ(prefix.keys.size(), 30u);
  // 32 is the number of conditioning positions, and 16 * 64 gives the width of 1024. Text and
  // audio positions are not in the prefix, which is why it can serve different texts.
  EXPECT_EQ(prefix.keys[0].sizes(), (at::IntArrayRef{1, 16, 32, 64}));
  const at::Tensor text = random_text(9);
  // A null prefix makes the pass run over the whole prompt. Both runs use the same seed, so the
  // codes can be compared exactly.
  const auto run = [&](const ConditioningPrefix* p) {
    SamplingSettings settings{0.75f, 50, 0.85f, 5.0f, 6,
                              at::make_generator<at::CPUGeneratorImpl>(9)};
    return decoder()->generate_with_latents(cond, text, settings, {}, p);
  };
  testing::internal::CaptureStderr();
  const Generation whole = run(nullptr);
  const Generation prefixed = run(&prefix);
  testing::internal::GetCapturedStderr();
  // Codes must agree exactly, while the latents below may differ by rounding.
  EXPECT_TRUE(at::equal(whole.codes, prefixed.codes));
  ASSERT_EQ(whole.latents.sizes(), prefixed.latents.sizes());
  const double relative =
      ((whole.latents - prefixed.latents).norm() / whole.latents.norm()).item<double>();
  EXPECT_LE(relative, 1e-5);
}

TEST_F(GptDecoderWithHead, TheObserverSeesEachCodeWithItsFrameAndCanStop) {
  forbid_stop();
  std::vector<int> seen;
  // Returning true lets generation go on. The fifth call returns false, well before the budget of
  // 30 is used up.
  const CodeObserver stop_after_five = [&](int code, const at::Tensor& frame) {
    EXPECT_EQ(frame.sizes(), (at::IntArrayRef{1, kWidth}));
    seen.push_back(code);
    return seen.size() < 5;
  };
  testing::internal::CaptureStderr();
  const Generation g = decoder()->generate_with_latents(
      random_conditioning(), random_text(4), SamplingSettings{0.75f, 50, 0.85f, 5.0f, 30, {}},
      stop_after_five);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g.stopped_by_observer);
  // The code on which the observer said stop is still part of the result.
  ASSERT_EQ(g.codes.size(1), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.codes[0][i].item<int64_t>(), seen[static_cast<size_t>(i)]);
  // The observer was given a frame with each of the five codes, but the result again holds three
  // fewer frames than codes: 5 - 3 = 2.
  EXPECT_EQ(g.latents.size(1), 2);
}

}  // namespace
