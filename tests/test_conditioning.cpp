// Conditioning encoder and perceiver resampler: checkpoint parameter layout,
// full-size shapes and diagnostics, and small seeded modules against
// reference computations written with plain tensor operations.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioning.h"

namespace {

using ParameterTable = std::vector<std::pair<std::string, std::vector<int64_t>>>;

constexpr int64_t MEL_BINS = 80;
constexpr int64_t WIDTH = 1024;
constexpr int64_t ENCODER_HEADS = 16;
constexpr int64_t ENCODER_BLOCKS = 6;
constexpr int64_t PERCEIVER_DEPTH = 2;
constexpr int64_t PERCEIVER_HEAD_DIM = 64;
// Eight heads of 64 give an attention width of 512, half of WIDTH, so the projections in and out
// of the perceiver attention are not square.
constexpr int64_t PERCEIVER_HEADS = 8;
constexpr int64_t LATENTS = 32;
constexpr int64_t FF_MULT = 4;
constexpr int64_t FF_INNER = 2730;  // 2 * 1024 * 4 / 3, truncated
constexpr int64_t CHUNK_FRAMES = 517;
// The reference adds this to the variance before the square root, so it has to equal the epsilon
// the block's group norm uses.
constexpr double GROUP_NORM_EPS = 1e-5;

// Keeps the order in which the module lists its parameters, so comparing two tables checks names,
// shapes and order together. Swapping two registrations fails the comparison even when every name
// and shape is still present.
ParameterTable parameter_table(const torch::nn::Module& module) {
  ParameterTable table;
  for (const auto& item : module.named_parameters()) table.emplace_back(item.key(), item.value().sizes().vec());
  return table;
}

ParameterTable expected_encoder_table() {
  ParameterTable table = {{"init.weight", {WIDTH, MEL_BINS, 1}}, {"init.bias", {WIDTH}}};
  for (int i = 0; i < ENCODER_BLOCKS; ++i) {
    const std::string block = "attn." + std::to_string(i) + ".";
    table.push_back({block + "norm.weight", {WIDTH}});
    table.push_back({block + "norm.bias", {WIDTH}});
    // Convolution weights are laid out [out, in, kernel]. The 3072 output rows hold 1024 for
    // queries, then 1024 for keys, then 1024 for values, which is the order
    // attention_block_reference slices them in.
    table.push_back({block + "qkv.weight", {3 * WIDTH, WIDTH, 1}});
    table.push_back({block + "qkv.bias", {3 * WIDTH}});
    table.push_back({block + "proj_out.weight", {WIDTH, WIDTH, 1}});
    table.push_back({block + "proj_out.bias", {WIDTH}});
  }
  return table;
}

// The latents come first because they belong to the resampler itself, ahead of its submodules. The
// three attention projections have no bias entries, so adding a bias to one of them would break
// the match.
ParameterTable expected_perceiver_table() {
  const int64_t inner = PERCEIVER_HEADS * PERCEIVER_HEAD_DIM;
  ParameterTable table = {{"latents", {LATENTS, WIDTH}}};
  for (int i = 0; i < PERCEIVER_DEPTH; ++i) {
    const std::string layer = "layers." + std::to_string(i) + ".";
    table.push_back({layer + "0.to_q.weight", {inner, WIDTH}});
    table.push_back({layer + "0.to_kv.weight", {2 * inner, WIDTH}});
    table.push_back({layer + "0.to_out.weight", {WIDTH, inner}});
    // The first linear layer is twice as wide as the input of the last one, 5460 against 2730,
    // because half of its output gates the other half.
    table.push_back({layer + "1.0.weight", {2 * FF_INNER, WIDTH}});
    table.push_back({layer + "1.0.bias", {2 * FF_INNER}});
    // This one-by-one entry takes index 1 of the feed-forward list, which is what puts the output
    // layer at index 2. PerceiverIgnoresPlaceholderLayers checks that its values have no effect.
    table.push_back({layer + "1.1.weight", {1, 1}});
    table.push_back({layer + "1.1.bias", {1}});
    table.push_back({layer + "1.2.weight", {WIDTH, FF_INNER}});
    table.push_back({layer + "1.2.bias", {WIDTH}});
  }
  table.push_back({"norm.gamma", {WIDTH}});
  return table;
}

// Full-size modules as the loader builds them; shared because construction is costly.
ConditioningEncoder& full_encoder() {
  // The initialiser runs on the first call only. Seeding inside it gives the same weights
  // whichever test asks first, but it also resets the default generator at that moment.
  static ConditioningEncoder encoder = [] {
    torch::manual_seed(11);
    return ConditioningEncoder(MEL_BINS, WIDTH, ENCODER_HEADS, ENCODER_BLOCKS);
  }();
  return encoder;
}

// Built once, like the encoder, with its own seed. A parameter changed through this reference
// stays changed for the later tests of the same process.
PerceiverResampler& full_perceiver() {
  static PerceiverResampler perceiver = [] {
    torch::manual_seed(12);
    return PerceiverResampler(WIDTH, PERCEIVER_DEPTH, PERCEIVER_HEAD_DIM, PERCEIVER_HEADS, LATENTS, FF_MULT);
  }();
  return perceiver;
}

// The tolerance serves as both the relative and the absolute bound: with 1e-5, an expected value
// of 2 may be off by 3e-5. The shape check comes first because allclose would broadcast; its
// failure leaves this helper, not the calling test.
void expect_close(const at::Tensor& actual, const at::Tensor& expected, double tolerance = 1e-5) {
  ASSERT_EQ(actual.sizes(), expected.sizes());
  EXPECT_TRUE(torch::allclose(actual, expected, tolerance, tolerance))
      << "max difference " << (actual - expected).abs().max().item<double>();
}

// Replaces every parameter with seeded normal values so that affine terms matter.
void randomise_parameters(torch::nn::Module& module, uint64_t seed) {
  // This seeds the default generator, so the inputs a test draws afterwards are repeatable too.
  torch::manual_seed(seed);
  // Copying in place into a parameter that requires a gradient throws while gradient mode is on.
  torch::NoGradGuard no_grad;
  for (auto& p : module.parameters()) p.copy_(torch::randn_like(p) * 0.5);
}

// The returned tensor shares storage with the module, so writing to it changes the module. An
// unknown name throws instead of giving an empty tensor.
at::Tensor parameter(const torch::nn::Module& module, const std::string& name) {
  return module.named_parameters()[name];
}

// ---- Reference computations ------------------------------------------------------------

at::Tensor softmax_rows(const at::Tensor& scores) {
  // Taking off the row maximum makes the largest exponent 0, so exp cannot overflow, and the
  // ratios stay the same. Scores 1000 and 999 become 0 and -1, which give about 0.731 and 0.269.
  const at::Tensor e = (scores - std::get<0>(scores.max(-1, true))).exp();
  return e / e.sum(-1, true);
}

at::Tensor group_norm_reference(const at::Tensor& x, int64_t groups, const at::Tensor& weight,
                                const at::Tensor& bias) {
  // Each group pools its channels over all frames of one batch item. With 64 channels, 32 groups
  // and 7 frames, a mean is taken over 2 * 7 = 14 values.
  const at::Tensor g = x.reshape({x.size(0), groups, -1});
  const at::Tensor centred = g - g.mean(-1, true);
  // The mean of squares divides by the number of values, not by one less, as group normalisation
  // does.
  const at::Tensor variance = centred.pow(2).mean(-1, true);
  const at::Tensor normalised = (centred / (variance + GROUP_NORM_EPS).sqrt()).reshape_as(x);
  // Normalisation works per group, but the scale and the offset are per channel.
  return normalised * weight.view({1, -1, 1}) + bias.view({1, -1, 1});
}

// Channel mixing by a kernel-1 convolution's weight rows [first, first + count).
at::Tensor pointwise_rows(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, int64_t first,
                          int64_t count) {
  // Dropping the kernel axis turns [out, in, 1] into a plain matrix, whose rows are the output
  // channels.
  const at::Tensor w = weight.squeeze(-1).narrow(0, first, count);
  return torch::einsum("oc,bct->bot", {w, x}) + bias.narrow(0, first, count).view({1, -1, 1});
}

// Holds tensor handles that share storage with the block, so they show the block's current weights
// without copying them.
struct BlockWeights {
  at::Tensor norm_weight, norm_bias, qkv_weight, qkv_bias, proj_weight, proj_bias;
  explicit BlockWeights(AttentionBlockImpl& block)
      : norm_weight(block.norm->weight),
        norm_bias(block.norm->bias),
        qkv_weight(block.qkv->weight),
        qkv_bias(block.qkv->bias),
        proj_weight(block.proj_out->weight),
        proj_bias(block.proj_out->bias) {}
};

// Per-head attention over time, slicing the query/key/value rows of the qkv weight.
at::Tensor attention_block_reference(AttentionBlockImpl& block, const at::Tensor& x, int64_t groups) {
  const BlockWeights w(block);
  const int64_t channels = x.size(1);
  const int64_t d = channels / block.num_heads;
  const at::Tensor n = group_norm_reference(x, groups, w.norm_weight, w.norm_bias);
  std::vector<at::Tensor> heads;
  for (int64_t h = 0; h < block.num_heads; ++h) {
    // Heads are cut out of each third of the rows. With 64 channels and 4 heads, d is 16 and head
    // 1 uses rows 16 to 31 for queries, 80 to 95 for keys and 144 to 159 for values.
    const at::Tensor q = pointwise_rows(n, w.qkv_weight, w.qkv_bias, h * d, d);
    const at::Tensor k = pointwise_rows(n, w.qkv_weight, w.qkv_bias, channels + h * d, d);
    const at::Tensor v = pointwise_rows(n, w.qkv_weight, w.qkv_bias, 2 * channels + h * d, d);
    // Row s holds the scores of query frame s against every frame t, so the softmax over the last
    // axis makes each query's weights sum to 1.
    const at::Tensor p = softmax_rows(torch::einsum("bds,bdt->bst", {q, k}) / std::sqrt(double(d)));
    heads.push_back(torch::einsum("bst,bdt->bds", {p, v}));
  }
  // The residual term is the normalised input n, not x. Adding x here would make the reference
  // depend on a constant shift of the input.
  return n + pointwise_rows(torch::cat(heads, 1), w.proj_weight, w.proj_bias, 0, channels);
}

// Cross-attention per head on explicit weight row slices; keys come from queries then context.
at::Tensor perceiver_attention_reference(PerceiverAttentionImpl& attention, const at::Tensor& x,
                                         const at::Tensor& context) {
  const int64_t d = attention.dim_head;
  const int64_t inner = attention.heads * d;
  // The queries attend to themselves as well as to the context, so 5 queries and 6 context frames
  // give 11 key rows.
  const at::Tensor rows = torch::cat({x, context}, 1);
  std::vector<at::Tensor> heads;
  for (int64_t h = 0; h < attention.heads; ++h) {
    const at::Tensor q = torch::einsum("bnc,ec->bne", {x, attention.to_q->weight.narrow(0, h * d, d)});
    const at::Tensor k = torch::einsum("bsc,ec->bse", {rows, attention.to_kv->weight.narrow(0, h * d, d)});
    // The first `inner` rows of to_kv make the keys and the next `inner` rows the values. With 2
    // heads of 4, head 1 takes rows 4 to 7 for keys and 12 to 15 for values.
    const at::Tensor v = torch::einsum("bsc,ec->bse", {rows, attention.to_kv->weight.narrow(0, inner + h * d, d)});
    const at::Tensor p = softmax_rows(torch::einsum("bne,bse->bns", {q, k}) / std::sqrt(double(d)));
    heads.push_back(torch::einsum("bns,bse->bne", {p, v}));
  }
  return torch::einsum("bni,oi->bno", {torch::cat(heads, -1), attention.to_out->weight});
}

// Uses the error function, not the tanh approximation. For x = 1 it gives 0.5 * (1 + 0.6827),
// about 0.841.
at::Tensor exact_gelu(const at::Tensor& x) { return 0.5 * x * (1.0 + torch::erf(x / std::sqrt(2.0))); }

at::Tensor affine(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  return torch::einsum("bni,oi->bno", {x, weight}) + bias;
}

// The resampler written out from its named parameters: [B, T, dim] -> [B, dim, latents].
at::Tensor perceiver_reference(PerceiverResamplerImpl& perceiver, const at::Tensor& x) {
  // Every batch item starts from the same learned latents.
  at::Tensor lat = parameter(perceiver, "latents").unsqueeze(0).repeat({x.size(0), 1, 1});
  for (size_t i = 0; i < perceiver.layers->size(); ++i) {
    const std::string ff = "layers." + std::to_string(i) + ".1.";
    auto& attention = perceiver.layers->at<torch::nn::ModuleListImpl>(i).at<PerceiverAttentionImpl>(0);
    // The latents are the queries and also part of the keys, so each layer has to see the result
    // of the one before it.
    lat = lat + perceiver_attention_reference(attention, lat, x);
    const at::Tensor h = affine(lat, parameter(perceiver, ff + "0.weight"), parameter(perceiver, ff + "0.bias"));
    const int64_t half = h.size(-1) / 2;
    // The first half of the channels carries the values and the second half, after GELU, gates
    // them. Swapping the halves gives a different result.
    const at::Tensor gated = h.narrow(-1, 0, half) * exact_gelu(h.narrow(-1, half, half));
    // Goes from index 0 straight to index 2, leaving out the placeholder at index 1.
    lat = lat + affine(gated, parameter(perceiver, ff + "2.weight"), parameter(perceiver, ff + "2.bias"));
  }
  const at::Tensor rms = lat.pow(2).mean(-1, true).sqrt();
  return (lat / rms * parameter(perceiver, "norm.gamma")).permute({0, 2, 1});
}

// ---- Layout ------------------------------------------------------------------------------

TEST(ConditioningParameterLayout, EncoderMatchesCheckpointTable) {
  // Both sides are ordered lists, so a missing, extra, renamed, reshaped or moved parameter fails
  // here.
  EXPECT_EQ(parameter_table(*full_encoder()), expected_encoder_table());
  // Two entries for the input convolution and six for each of six blocks: 2 + 6 * 6 = 38.
  EXPECT_EQ(expected_encoder_table().size(), 38u);
  // With no buffers, the parameter table accounts for all the tensors the module registers.
  EXPECT_TRUE(full_encoder()->buffers().empty());
}

TEST(ConditioningParameterLayout, PerceiverMatchesCheckpointTable) {
  EXPECT_EQ(parameter_table(*full_perceiver()), expected_perceiver_table());
  // The latents, nine entries for each of two layers and the final gamma: 1 + 2 * 9 + 1 = 20.
  EXPECT_EQ(expected_perceiver_table().size(), 20u);
  EXPECT_TRUE(full_perceiver()->buffers().empty());
}

// ---- Full-size modules -------------------------------------------------------------------

TEST(ConditioningFullSize, EncoderKeepsFramesOfA6SecondChunkAndReportsShape) {
  torch::NoGradGuard no_grad;
  // Capturing starts before the forward pass and takes in the whole of stderr, so the equality
  // below also fails on extra output.
  testing::internal::CaptureStderr();
  const at::Tensor out = full_encoder()->forward(torch::randn({1, MEL_BINS, CHUNK_FRAMES}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.sizes(), (std::vector<int64_t>{1, WIDTH, CHUNK_FRAMES}));
  EXPECT_EQ(log, "[conditioning] CondEncoder output: [1, 1024, 517]\n");
}

// The parameter is the number of input frames.
class PerceiverFrames : public testing::TestWithParam<int64_t> {};

TEST_P(PerceiverFrames, GivesThirtyTwoLatentsForAnyLength) {
  torch::NoGradGuard no_grad;
  testing::internal::CaptureStderr();
  const at::Tensor out = full_perceiver()->forward(torch::randn({1, GetParam(), WIDTH}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.sizes(), (std::vector<int64_t>{1, WIDTH, LATENTS}));
  EXPECT_TRUE(torch::isfinite(out).all().item<bool>());
  EXPECT_EQ(log, "[conditioning] PerceiverResampler output: [1, 1024, 32]\n");
}

// One frame is the shortest input, 33 is one more than the number of latents, and the last is the
// full chunk length.
INSTANTIATE_TEST_SUITE_P(Lengths, PerceiverFrames, testing::Values(1, 33, CHUNK_FRAMES));

TEST(ConditioningFullSize, PerceiverIgnoresPlaceholderLayers) {
  torch::NoGradGuard no_grad;
  auto& perceiver = *full_perceiver();
  const at::Tensor input = torch::randn({1, 9, WIDTH});
  // Has to be computed before the placeholders are overwritten, since the module is changed in
  // place.
  const at::Tensor before = perceiver.forward(input);
  for (int i = 0; i < PERCEIVER_DEPTH; ++i) {
    const std::string placeholder = "layers." + std::to_string(i) + ".1.1.";
    parameter(perceiver, placeholder + "weight").fill_(123.0);
    parameter(perceiver, placeholder + "bias").fill_(-7.0);
  }
  // Compares exactly, without a tolerance: a placeholder that took part in the computation at all
  // could show up here.
  EXPECT_TRUE(torch::equal(perceiver.forward(input), before));
}

// ---- Attention block ---------------------------------------------------------------------

class AttentionBlockTest : public testing::Test {
 protected:
  static constexpr int64_t CHANNELS = 64;
  static constexpr int64_t HEADS = 4;
  // The block is not told this number; the references assume it. It puts two channels in each
  // group.
  static constexpr int64_t GROUPS = 32;

  // Members are constructed before this body runs, so the block exists and gradients are already
  // off. Each test gets a fresh fixture and therefore the same weights.
  AttentionBlockTest() { randomise_parameters(*block, 21); }

  torch::NoGradGuard no_grad;
  AttentionBlock block{CHANNELS, HEADS};
};

// With a single frame the softmax has one entry, which is 1, so attention returns the values
// unchanged. That isolates the normalisation, the value rows and the output projection from the
// scores.
TEST_F(AttentionBlockTest, SingleFrameIsNormalisedInputPlusProjectedValues) {
  const at::Tensor x = torch::randn({2, CHANNELS, 1}) * 3.0 + 1.0;
  const BlockWeights w(*block);
  const at::Tensor n = group_norm_reference(x, GROUPS, w.norm_weight, w.norm_bias);
  const at::Tensor v = pointwise_rows(n, w.qkv_weight, w.qkv_bias, 2 * CHANNELS, CHANNELS);
  expect_close(block->forward(x), n + pointwise_rows(v, w.proj_weight, w.proj_bias, 0, CHANNELS));
}

TEST_F(AttentionBlockTest, MatchesPerHeadAttentionOverTime) {
  const at::Tensor x = torch::randn({2, CHANNELS, 7});
  expect_close(block->forward(x), attention_block_reference(*block, x, GROUPS));
}

// Subtracting the group mean removes the shift, and the residual path carries the normalised
// input. The tolerance is wider because adding 5 rounds the inputs slightly differently.
TEST_F(AttentionBlockTest, ConstantShiftOfInputLeavesOutputUnchanged) {
  const at::Tensor x = torch::randn({1, CHANNELS, 11});
  expect_close(block->forward(x + 5.0), block->forward(x), 1e-4);
}

// ---- RMS normalisation -------------------------------------------------------------------

struct RmsCase {
  const char* label;
  bool scaled;
  at::Tensor (*input)(int64_t dim);
  at::Tensor (*expected)(const at::Tensor& x, const at::Tensor& gamma);
};

// The two divisors differ by the square root of the width, a factor of 32 for 1024 channels, so
// mixing up the modes shows clearly. The zero row has its own expectation because the plain
// formula would give 0 / 0 there.
const RmsCase RMS_CASES[] = {
    {"equal positive values give gamma", true, [](int64_t dim) { return torch::full({3, dim}, 0.37); },
     [](const at::Tensor& x, const at::Tensor& gamma) { return gamma.expand_as(x); }},
    {"zero row gives zeros", true, [](int64_t dim) { return torch::zeros({2, dim}); },
     [](const at::Tensor& x, const at::Tensor&) { return torch::zeros_like(x); }},
    {"scaled divides by root mean square", true, [](int64_t dim) { return torch::randn({2, 3, dim}); },
     [](const at::Tensor& x, const at::Tensor& gamma) { return x / x.pow(2).mean(-1, true).sqrt() * gamma; }},
    {"unscaled divides by Euclidean length", false, [](int64_t dim) { return torch::randn({4, dim}); },
     [](const at::Tensor& x, const at::Tensor& gamma) { return x / x.pow(2).sum(-1, true).sqrt() * gamma; }},
};

TEST(RMSNorm, NormalisesLastAxisAndAppliesGamma) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(31);
  for (const RmsCase& c : RMS_CASES) {
    SCOPED_TRACE(c.label);
    RMSNorm norm(WIDTH, c.scaled);
    // Random gammas show that the factor is applied per channel; equal ones would hide a mix-up.
    norm->gamma.copy_(torch::randn({WIDTH}));
    const at::Tensor x = c.input(WIDTH);
    expect_close(norm->forward(x), c.expected(x, norm->gamma), 1e-6);
  }
}

// ---- Perceiver ---------------------------------------------------------------------------

class SmallPerceiverTest : public testing::Test {
 protected:
  // The sizes are chosen apart, and the attention width of 2 * 4 = 8 differs from DIM, so a
  // swapped axis tends to show as a shape error or a wrong value.
  static constexpr int64_t DIM = 16;
  static constexpr int64_t HEAD_DIM = 4;
  static constexpr int64_t HEADS = 2;
  static constexpr int64_t SMALL_LATENTS = 5;

  SmallPerceiverTest() { randomise_parameters(*perceiver, 41); }

  torch::NoGradGuard no_grad;
  PerceiverResampler perceiver{DIM, PERCEIVER_DEPTH, HEAD_DIM, HEADS, SMALL_LATENTS, FF_MULT};
};

TEST_F(SmallPerceiverTest, AttentionMatchesPerHeadReferenceForOneAndManyFrames) {
  auto& attention = perceiver->layers->at<torch::nn::ModuleListImpl>(0).at<PerceiverAttentionImpl>(0);
  const at::Tensor queries = torch::randn({2, SMALL_LATENTS, DIM});
  // One context frame gives 6 key rows together with the five queries; six frames give 11.
  for (int64_t frames : {1, 6}) {
    SCOPED_TRACE(frames);
    const at::Tensor context = torch::randn({2, frames, DIM});
    expect_close(attention.forward(queries, context), perceiver_attention_reference(attention, queries, context));
  }
}

TEST_F(SmallPerceiverTest, ResamplerMatchesReferenceWithExactGelu) {
  const at::Tensor x = torch::randn({2, 8, DIM});
  testing::internal::CaptureStderr();
  const at::Tensor out = perceiver->forward(x);
  // The log gives the shape after the axes are swapped: batch 2, width 16, 5 latents, whatever the
  // 8 input frames.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[conditioning] PerceiverResampler output: [2, 16, 5]\n");
  expect_close(out, perceiver_reference(*perceiver, x));
}

}  // namespace
