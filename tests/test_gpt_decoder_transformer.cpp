// Decoder construction, the layer math against a plain per-head reference,
// the key/value cache against cache-free passes (also with single steps on
// several threads), and the positional tables.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gpt_decoder/gpt_decoder.h"

namespace {

constexpr int64_t kWidth = 1024;
constexpr int kLayers = 30;
constexpr int kHeads = 16;
constexpr int64_t kHeadWidth = 64;
constexpr double kTolerance = 5e-6;  // float32 rounding measured at ~7e-7  // relative to the largest magnitude compared

// One full-size decoder per test program. Layer norms get random affine
// parameters so that mixing them up shows; gradients are not needed here.
GPTDecoder& decoder() {
  static GPTDecoder shared = [] {
    // LibTorch's thread pool at its default size fights OpenBLAS's pool (a
    // generation step ran ~10x slower); one LibTorch thread keeps the run short.
    at::set_num_threads(1);
    torch::manual_seed(7);
    GPTDecoder d;
    torch::NoGradGuard no_grad;
    for (auto& item : d->named_parameters()) {
      const std::string& name = item.key();
      const bool is_norm = name.find("ln_") != std::string::npos ||
                           name.rfind("final_norm", 0) == 0;
      if (is_norm) {
        item.value().normal_(name.back() == 't' ? 1.0 : 0.0, 0.2);  // weight ~1, bias ~0
      }
      item.value().requires_grad_(false);
    }
    return d;
  }();
  return shared;
}

double relative_difference(const at::Tensor& actual, const at::Tensor& expected) {
  return (actual - expected).abs().max().item<double>() / expected.abs().max().item<double>();
}

// ---- plain reference, one sequence [T, 1024] at a time -------------------

at::Tensor reference_layer_norm(const at::Tensor& x, const torch::nn::LayerNorm& norm) {
  const at::Tensor centred = x - x.mean(-1, true);
  const at::Tensor variance = (centred * centred).mean(-1, true);
  return centred / (variance + 1e-5).sqrt() * norm->weight + norm->bias;
}

at::Tensor reference_dense(const at::Tensor& x, const torch::nn::Linear& layer) {
  return x.mm(layer->weight.t()) + layer->bias;
}

at::Tensor reference_gelu(const at::Tensor& x) {
  const double c = std::sqrt(2.0 / M_PI);
  return 0.5 * x * (1.0 + (c * (x + 0.044715 * x * x * x)).tanh());
}

at::Tensor reference_attention(const at::Tensor& qkv) {
  const int64_t steps = qkv.size(0);
  const at::Tensor future = at::full({steps, steps}, -INFINITY).triu(1);
  std::vector<at::Tensor> heads;
  for (int j = 0; j < kHeads; ++j) {
    const at::Tensor q = qkv.narrow(1, j * kHeadWidth, kHeadWidth);
    const at::Tensor k = qkv.narrow(1, kWidth + j * kHeadWidth, kHeadWidth);
    const at::Tensor v = qkv.narrow(1, 2 * kWidth + j * kHeadWidth, kHeadWidth);
    const at::Tensor scores = q.mm(k.t()) / 8.0 + future;
    const at::Tensor e = (scores - std::get<0>(scores.max(1, true))).exp();
    heads.push_back((e / e.sum(1, true)).mm(v));
  }
  return at::cat(heads, 1);
}

at::Tensor reference_layer(GPT2LayerImpl& layer, const at::Tensor& x) {
  const at::Tensor qkv = reference_dense(reference_layer_norm(x, layer.ln_1), layer.c_attn);
  const at::Tensor mid = x + reference_dense(reference_attention(qkv), layer.c_proj);
  const at::Tensor hidden =
      reference_gelu(reference_dense(reference_layer_norm(mid, layer.ln_2), layer.c_fc));
  return mid + reference_dense(hidden, layer.c_proj_mlp);
}

at::Tensor reference_stack(GPTDecoderImpl& d, at::Tensor x) {
  for (int i = 0; i < kLayers; ++i) {
    x = reference_layer(*d.gpt[i]->as<GPT2LayerImpl>(), x);
  }
  return reference_layer_norm(x, d.gpt_ln_f);
}

// ---- parameters ------------------------------------------------------------

struct ParameterRow {
  std::string name;
  std::vector<int64_t> shape;
};

std::vector<ParameterRow> expected_parameters() {
  std::vector<ParameterRow> rows = {{"text_embedding.weight", {6681, 1024}},
                                    {"mel_embedding.weight", {1026, 1024}},
                                    {"text_pos_embedding.emb.weight", {404, 1024}},
                                    {"mel_pos_embedding.emb.weight", {608, 1024}}};
  const std::vector<ParameterRow> layer = {
      {"ln_1.weight", {1024}},        {"ln_1.bias", {1024}},
      {"ln_2.weight", {1024}},        {"ln_2.bias", {1024}},
      {"c_attn.weight", {3072, 1024}}, {"c_attn.bias", {3072}},
      {"c_proj.weight", {1024, 1024}}, {"c_proj.bias", {1024}},
      {"c_fc.weight", {4096, 1024}},   {"c_fc.bias", {4096}},
      {"c_proj_mlp.weight", {1024, 4096}}, {"c_proj_mlp.bias", {1024}}};
  for (int i = 0; i < kLayers; ++i) {
    for (const ParameterRow& row : layer) {
      rows.push_back({"gpt." + std::to_string(i) + "." + row.name, row.shape});
    }
  }
  const std::vector<ParameterRow> tail = {
      {"gpt_ln_f.weight", {1024}},      {"gpt_ln_f.bias", {1024}},
      {"final_norm.weight", {1024}},    {"final_norm.bias", {1024}},
      {"text_head.weight", {6681, 1024}}, {"text_head.bias", {6681}},
      {"mel_head.weight", {1026, 1024}},  {"mel_head.bias", {1026}}};
  rows.insert(rows.end(), tail.begin(), tail.end());
  return rows;
}

TEST(GptDecoderParameters, NamesShapesAndOrderMatchTheCheckpointLayout) {
  const auto actual = decoder()->named_parameters();
  const std::vector<ParameterRow> expected = expected_parameters();
  ASSERT_EQ(expected.size(), 372u);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].key(), expected[i].name) << "entry " << i;
    EXPECT_EQ(actual[i].value().sizes().vec(), expected[i].shape) << expected[i].name;
  }
  EXPECT_TRUE(decoder()->named_buffers().is_empty());
  for (int i = 0; i < kLayers; ++i) {
    EXPECT_EQ(decoder()->gpt[i]->as<GPT2LayerImpl>()->layer_index, i);
  }
}

// ---- layer math -------------------------------------------------------------

TEST(GptDecoderLayerMath, LayerMatchesPerHeadReferenceForEveryBatchRow) {
  GPT2LayerImpl& layer = *decoder()->gpt[3]->as<GPT2LayerImpl>();
  const at::Tensor x = at::randn({2, 5, kWidth});
  const at::Tensor out = layer.forward(x, nullptr);
  ASSERT_EQ(out.sizes(), x.sizes());
  // Compared on what the layer adds to its input, so the residual does not hide errors.
  for (int64_t b = 0; b < x.size(0); ++b) {
    EXPECT_LT(relative_difference(out[b] - x[b], reference_layer(layer, x[b]) - x[b]), kTolerance)
        << "row " << b;
  }
}

TEST(GptDecoderLayerMath, StackOfThirtyLayersEndsWithFinalLayerNorm) {
  const at::Tensor x = at::randn({1, 6, kWidth});
  const at::Tensor out = decoder()->run_transformer(x, nullptr);
  EXPECT_LT(relative_difference(out[0], reference_stack(*decoder(), x[0])), kTolerance);
}

// ---- key/value cache --------------------------------------------------------

struct CacheCase {
  const char* name;
  std::vector<int64_t> chunks;  // positions per pass; the first pass starts the cache
  int64_t reserved = 0;         // room the cache reserves up front
};

class GptDecoderCache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(GptDecoderCache, CachedPassesEqualOneCacheFreePass) {
  const std::vector<int64_t>& chunks = GetParam().chunks;
  int64_t total = 0;
  for (const int64_t n : chunks) total += n;
  const at::Tensor x = at::randn({1, total, kWidth});
  const at::Tensor full = decoder()->run_transformer(x, nullptr);

  KVCache cache;
  cache.reserved_positions = GetParam().reserved;
  int64_t start = 0;
  for (const int64_t n : chunks) {
    const at::Tensor part = decoder()->run_transformer(x.narrow(1, start, n), &cache);
    EXPECT_LT(relative_difference(part, full.narrow(1, start, n)), kTolerance)
        << "positions " << start << " .. " << start + n - 1;
    start += n;
    ASSERT_EQ(cache.keys.size(), static_cast<size_t>(kLayers));
    ASSERT_EQ(cache.values.size(), static_cast<size_t>(kLayers));
    for (int i = 0; i < kLayers; ++i) {
      const std::vector<int64_t> shape = {1, kHeads, start, kHeadWidth};
      EXPECT_EQ(cache.keys[i].sizes().vec(), shape) << "layer " << i;
      EXPECT_EQ(cache.values[i].sizes().vec(), shape) << "layer " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, GptDecoderCache,
    ::testing::Values(CacheCase{"PromptThenSingleSteps", {12, 1, 1, 1}},
                      CacheCase{"PromptThenSeveralPositionsAtOnce", {9, 3}},
                      CacheCase{"MixedPassLengths", {5, 2, 1, 4}},
                      CacheCase{"RoomReservedForAllPositions", {12, 1, 1, 1}, 15},
                      CacheCase{"ReservedRoomOutgrown", {3, 1, 4, 2}, 5}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

// ---- single steps on several threads ------------------------------------------

// LibTorch's thread count for one scope.
class ThreadCount {
 public:
  explicit ThreadCount(int threads) : previous_(at::get_num_threads()) {
    at::set_num_threads(threads);
  }
  ~ThreadCount() { at::set_num_threads(previous_); }

 private:
  const int previous_;
};

// The layer weights of the shared decoder held, for one scope, as a loaded
// archive holds them: the same values, stored as [in, out] and viewed
// transposed, which the step reads in their own kernel.
class ArchiveLayout {
 public:
  ArchiveLayout() { convert([](const at::Tensor& w) { return w.t().contiguous().t(); }); }
  ~ArchiveLayout() { convert([](const at::Tensor& w) { return w.contiguous(); }); }

 private:
  template <typename Layout>
  void convert(Layout layout) {
    torch::NoGradGuard no_grad;
    for (const auto& layer : *decoder()->gpt) {
      auto* l = layer->as<GPT2LayerImpl>();
      for (torch::nn::Linear* linear : {&l->c_attn, &l->c_proj, &l->c_fc, &l->c_proj_mlp}) {
        (*linear)->weight.set_data(layout((*linear)->weight));
      }
    }
  }
};

struct StepCase {
  int threads;
  bool archive_layout;
};

class GptDecoderStepThreads : public ::testing::TestWithParam<StepCase> {};

// A step splits its product rows and its heads over the threads (unevenly
// for 3; with 17 some threads get no head), in the archive's layout also its
// stored rows, and grows the cache once the steps pass the room reserved with
// the prompt. The cache tests above run on one thread.
TEST_P(GptDecoderStepThreads, StepsPastReservedRoomEqualOneCacheFreePass) {
  constexpr int64_t kPrompt = 5;
  constexpr int64_t kSteps = 4;
  const at::Tensor x = at::randn({1, kPrompt + kSteps, kWidth});
  const at::Tensor full = decoder()->run_transformer(x, nullptr);

  std::optional<ArchiveLayout> layout;
  if (GetParam().archive_layout) layout.emplace();
  const ThreadCount threads(GetParam().threads);
  KVCache cache;
  cache.reserved_positions = kPrompt + 1;
  decoder()->run_transformer(x.narrow(1, 0, kPrompt), &cache);
  for (int64_t p = kPrompt; p < kPrompt + kSteps; ++p) {
    const at::Tensor step = decoder()->run_transformer(x.narrow(1, p, 1), &cache);
    EXPECT_LT(relative_difference(step, full.narrow(1, p, 1)), kTolerance) << "position " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, GptDecoderStepThreads,
                         ::testing::Values(StepCase{3, false}, StepCase{17, false},
                                           StepCase{1, true}, StepCase{3, true},
                                           StepCase{17, true}),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                           return "Threads" + std::to_string(info.param.threads) +
                                  (info.param.archive_layout ? "ArchiveLayout" : "");
                         });

// ---- positional embeddings -----------------------------------------------------

struct PositionTableCase {
  const char* name;
  LearnedPosEmbedding (*table)();
  int positions;
};

class GptDecoderPositions : public ::testing::TestWithParam<PositionTableCase> {};

TEST_P(GptDecoderPositions, ForwardEqualsFixedRowsAndTableEndIsEnforced) {
  LearnedPosEmbedding table = GetParam().table();
  const int n = GetParam().positions;
  const at::Tensor all = table->forward(n);
  ASSERT_EQ(all.sizes().vec(), (std::vector<int64_t>{1, n, kWidth}));
  EXPECT_TRUE(at::equal(all[0], table->emb->weight));

  std::vector<at::Tensor> rows;
  for (int p = 0; p < n; ++p) rows.push_back(table->get_fixed(p));
  EXPECT_TRUE(at::equal(at::cat(rows, 1), all));
  EXPECT_EQ(rows.back().sizes().vec(), (std::vector<int64_t>{1, 1, kWidth}));

  EXPECT_THROW(table->get_fixed(n), c10::Error);
  EXPECT_THROW(table->forward(n + 1), c10::Error);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, GptDecoderPositions,
    ::testing::Values(PositionTableCase{"Text", [] { return decoder()->text_pos_embedding; }, 404},
                      PositionTableCase{"Audio", [] { return decoder()->mel_pos_embedding; }, 608}),
    [](const ::testing::TestParamInfo<PositionTableCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
