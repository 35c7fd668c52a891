// Packed decoder weights (float16, q8): the row kernels against each other and
// a double-precision reference, packed_linear on one and many rows, and a
// decoder with packed layers whose generation steps match its cache-free pass.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpt_decoder/batched_step.h"
#include "gpt_decoder/gpt_decoder.h"
#include "gpt_decoder/packed_kernels.h"
#include "gpt_decoder/packed_linear.h"

namespace {

using kelm_gpt::PackedRows;
using kelm_gpt::RowKernel;

// Float rounding of sums over up to 4096 products, in different orders.
constexpr double kTolerance = 2e-5;

PackedMatrix pack(const at::Tensor& matrix, WeightType type) {
  const at::Tensor m = matrix.contiguous();
  PackedMatrix packed{type, m.size(0), m.size(1), {}};
  packed.bytes = at::empty({packed.rows * packed.row_bytes()}, at::kByte);
  for (int64_t r = 0; r < packed.rows; ++r) {
    const float* row = m.data_ptr<float>() + r * packed.cols;
    uint8_t* out = packed.bytes.data_ptr<uint8_t>() + r * packed.row_bytes();
    if (type == WeightType::kQ8) {
      quantise_row_q8(row, packed.cols, out);
    } else {
      for (int64_t j = 0; j < packed.cols; ++j) {
        const uint16_t half = float_to_half(row[j]);
        std::memcpy(out + 2 * j, &half, sizeof half);
      }
    }
  }
  return packed;
}

double relative_difference(const at::Tensor& actual, const at::Tensor& expected) {
  return (actual.to(at::kDouble) - expected.to(at::kDouble)).abs().max().item<double>() /
         expected.abs().max().item<double>();
}

// x W^T + b in double precision over the packed matrix's own values.
at::Tensor reference_linear(const PackedMatrix& w, const at::Tensor& bias, const at::Tensor& x) {
  return at::matmul(x.to(at::kDouble), packed_to_float(w).to(at::kDouble).t()) + bias.to(at::kDouble);
}

TEST(PackedRowKernels, SimdAndPlainKernelsMatchTheReference) {
  struct Case {
    WeightType type;
    int64_t cols;
  };
  // 1000 leaves a float16 tail after the groups of 32; 1056 is an odd block count.
  const Case cases[] = {{WeightType::kFloat16, 1000}, {WeightType::kFloat16, 4096},
                        {WeightType::kQ8, 1056}, {WeightType::kQ8, 4096}};
  RecordProperty("simd", kelm_gpt::packed_rows_use_simd() ? "avx2" : "none");
  at::manual_seed(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(weight_type_name(c.type)) + " cols " + std::to_string(c.cols));
    const int64_t rows = 37;
    const PackedMatrix w = pack(at::randn({rows, c.cols}) * 0.02, c.type);
    const at::Tensor bias = at::randn({rows});
    const at::Tensor x = at::randn({c.cols});
    const at::Tensor expected = reference_linear(w, bias, x);
    const PackedRows p = kelm_gpt::packed_rows_of(w, bias.data_ptr<float>());
    for (const RowKernel kernel : {RowKernel::kAuto, RowKernel::kPlain}) {
      at::Tensor out = at::full({rows}, NAN);
      // Two ranges, as threads take them.
      kelm_gpt::packed_rows(p, x.data_ptr<float>(), {0, 12}, out.data_ptr<float>(), kernel);
      kelm_gpt::packed_rows(p, x.data_ptr<float>(), {12, rows}, out.data_ptr<float>(), kernel);
      EXPECT_LT(relative_difference(out, expected), kTolerance);
    }
  }
}

TEST(PackedLinear, OneAndManyRowsMatchTheReference) {
  at::manual_seed(6);
  // More output rows than one scratch block holds, and not a multiple of it.
  const int64_t rows = 300;
  const at::Tensor bias = at::randn({rows});
  for (const WeightType type : {WeightType::kFloat16, WeightType::kQ8}) {
    SCOPED_TRACE(weight_type_name(type));
    const PackedMatrix w = pack(at::randn({rows, 1024}) * 0.02, type);
    for (const auto& shape : {std::vector<int64_t>{1, 1, 1024}, std::vector<int64_t>{2, 5, 1024}}) {
      const at::Tensor x = at::randn(shape);
      const at::Tensor out = packed_linear(w, bias, x);
      ASSERT_EQ(out.sizes().vec(), (std::vector<int64_t>{shape[0], shape[1], rows}));
      EXPECT_LT(relative_difference(out, reference_linear(w, bias, x)), kTolerance);
    }
  }
}

// Keeps a Linear's weight packed in `slot`, leaving the Linear's own weight empty.
void pack_into(torch::nn::Linear& linear, PackedMatrix& slot, WeightType type) {
  slot = pack(linear->weight.detach(), type);
  linear->weight.set_data(at::empty({0}));
}

class PackedDecoder : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    torch::NoGradGuard no_grad;
    torch::manual_seed(8);
    decoder_ = new GPTDecoder();
    GPTDecoderImpl& d = **decoder_;
    for (auto& item : d.named_parameters()) item.value().requires_grad_(false);
    // Mixed on purpose: a float16 layer, a q8 layer, the rest float32.
    const WeightType types[] = {WeightType::kFloat16, WeightType::kQ8};
    for (int l = 0; l < 2; ++l) {
      GPT2LayerImpl& layer = *d.gpt[l]->as<GPT2LayerImpl>();
      pack_into(layer.c_attn, layer.c_attn_packed, types[l]);
      pack_into(layer.c_proj, layer.c_proj_packed, types[l]);
      pack_into(layer.c_fc, layer.c_fc_packed, types[l]);
      pack_into(layer.c_proj_mlp, layer.c_proj_mlp_packed, types[l]);
    }
    pack_into(d.mel_head, d.mel_head_packed, WeightType::kQ8);
  }
  static void TearDownTestSuite() { delete decoder_; }
  static GPTDecoderImpl& d() { return **decoder_; }
  static GPTDecoder* decoder_;
};
GPTDecoder* PackedDecoder::decoder_ = nullptr;

TEST_F(PackedDecoder, SlotsAreThoseOfTheFourLayerWeightsAndTheCodeHead) {
  GPT2LayerImpl& last = *d().gpt[29]->as<GPT2LayerImpl>();
  EXPECT_EQ(d().packed_slot("gpt.29.c_attn.weight"), &last.c_attn_packed);
  EXPECT_EQ(d().packed_slot("gpt.29.c_proj.weight"), &last.c_proj_packed);
  EXPECT_EQ(d().packed_slot("gpt.29.c_fc.weight"), &last.c_fc_packed);
  EXPECT_EQ(d().packed_slot("gpt.29.c_proj_mlp.weight"), &last.c_proj_mlp_packed);
  EXPECT_EQ(d().packed_slot("mel_head.weight"), &d().mel_head_packed);
  for (const char* other : {"gpt.29.c_attn.bias", "gpt.30.c_fc.weight", "gpt.x.c_fc.weight",
                            "gpt.1.ln_1.weight", "text_head.weight", "mel_embedding.weight"}) {
    EXPECT_EQ(d().packed_slot(other), nullptr) << other;
  }
}

TEST_F(PackedDecoder, GenerationStepsMatchTheCacheFreePass) {
  torch::NoGradGuard no_grad;
  at::manual_seed(9);
  const at::Tensor sequence = at::randn({1, 9, 1024});
  const at::Tensor expected = d().run_transformer(sequence, nullptr);

  KVCache cache;
  cache.reserved_positions = sequence.size(1);
  const at::Tensor prompt = d().run_transformer(sequence.narrow(1, 0, 6), &cache);
  EXPECT_LT(relative_difference(prompt, expected.narrow(1, 0, 6)), kTolerance);
  for (int64_t t = 6; t < sequence.size(1); ++t) {
    const at::Tensor x = sequence.narrow(1, t, 1).contiguous();
    const std::optional<at::Tensor> stepped = fused_single_step(d(), x, cache);
    ASSERT_TRUE(stepped.has_value()) << "the fused step refused the packed layers";
    EXPECT_LT(relative_difference(d().gpt_ln_f(*stepped), expected.narrow(1, t, 1)), kTolerance)
        << "position " << t;
  }
}

TEST_F(PackedDecoder, CodeScoresUseThePackedHead) {
  torch::NoGradGuard no_grad;
  const at::Tensor frame = at::randn({1, 1024});
  EXPECT_EQ(d().mel_head->weight.numel(), 0);
  const at::Tensor expected = reference_linear(d().mel_head_packed, d().mel_head->bias, frame);
  EXPECT_LT(relative_difference(d().code_scores(frame), expected.squeeze(0)), kTolerance);
}

}  // namespace
