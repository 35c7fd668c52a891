// Packed decoder weights (float16, q8, q4): the integer kernels of every code
// path against the plain one and a double-precision reference, the input
// quantisation, the row products against each other, alone and in a batch,
// packed_linear on one and many rows, and a decoder with packed layers whose
// generation steps match its cache-free pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpt_decoder/batched_step.h"
#include "gpt_decoder/gpt_decoder.h"
#include "gpt_decoder/packed_kernels.h"
#include "gpt_decoder/packed_linear.h"
#include "gpt_decoder/vector_dequantise.h"

namespace {

using kelm_gpt::PackedRows;
using kelm_gpt::ProductInput;
using kelm_gpt::QuantisedRow;
using kelm_gpt::RowKernel;

// Float rounding of sums over up to 4096 products, in different orders.
constexpr double kTolerance = 2e-5;

// Builds a packed matrix the way the tests need it, one row at a time: row r starts at r *
// row_bytes() in the byte buffer, and the row quantiser for the type writes there. A type other
// than q8 and q4 takes the last branch and is stored as float16. The contiguous() copy matters
// because rows are reached by pointer arithmetic, which would read wrong elements from a
// transposed or strided view.
PackedMatrix pack(const at::Tensor& matrix, WeightType type) {
  const at::Tensor m = matrix.contiguous();
  PackedMatrix packed{type, m.size(0), m.size(1), {}};
  packed.bytes = at::empty({packed.rows * packed.row_bytes()}, at::kByte);
  for (int64_t r = 0; r < packed.rows; ++r) {
    const float* row = m.data_ptr<float>() + r * packed.cols;
    uint8_t* out = packed.bytes.data_ptr<uint8_t>() + r * packed.row_bytes();
    if (type == WeightType::kQ8) {
      quantise_row_q8(row, packed.cols, out);
    } else if (type == WeightType::kQ4) {
      quantise_row_q4(row, packed.cols, out);
    } else {
      for (int64_t j = 0; j < packed.cols; ++j) {
        // Half values go out as two raw bytes apiece; memcpy avoids writing a uint16_t through a
        // byte pointer.
        const uint16_t half = float_to_half(row[j]);
        std::memcpy(out + 2 * j, &half, sizeof half);
      }
    }
  }
  return packed;
}

// Largest absolute error divided by the largest expected magnitude, so it is not a per-element
// ratio. With expected {2, 0.001} and actual {2, 0.00102} the error is 2e-5 / 2 = 1e-5, which
// passes kTolerance although the small element is 2% off. A NaN in the actual values makes the
// result NaN, and EXPECT_LT then fails. The expected tensor must not be all zeros.
double relative_difference(const at::Tensor& actual, const at::Tensor& expected) {
  return (actual.to(at::kDouble) - expected.to(at::kDouble)).abs().max().item<double>() /
         expected.abs().max().item<double>();
}

// The input rows [n, cols] as the products see them: quantised to 16 bits per
// block against q8 and q4 weights, unchanged against float16 ones.
at::Tensor input_as_used(WeightType type, const at::Tensor& x) {
  // Float16 products read the floats directly, so there is no input rounding to reproduce.
  if (!is_block_type(type)) return x;
  const at::Tensor rows = x.reshape({-1, x.size(-1)}).contiguous();
  at::Tensor used = at::empty_like(rows);
  std::vector<int16_t> values(rows.size(1));
  // One scale per block, so the column count must be a multiple of Q8_BLOCK; a partial last block
  // would index past the end of this vector below.
  std::vector<float> scales(rows.size(1) / Q8_BLOCK);
  for (int64_t i = 0; i < rows.size(0); ++i) {
    kelm_gpt::quantise_input_row(rows[i].data_ptr<float>(), rows.size(1), values.data(), scales.data());
    for (int64_t j = 0; j < rows.size(1); ++j) {
      // Turns the 16-bit value back into a float with its block's scale, so the reference carries
      // the same input rounding as the kernels and a test measures just the arithmetic of the
      // product.
      used[i][j] = scales[j / Q8_BLOCK] * static_cast<float>(values[j]);
    }
  }
  return used.view(x.sizes());
}

// x W^T + b in double precision over the packed matrix's own values and the
// input as the products use it.
at::Tensor reference_linear(const PackedMatrix& w, const at::Tensor& bias, const at::Tensor& x) {
  // Weights are decoded from the packed bytes rather than taken from the original floats, so the
  // loss from packing is on both sides of the comparison and does not count against kTolerance.
  return at::matmul(input_as_used(w.type, x).to(at::kDouble), packed_to_float(w).to(at::kDouble).t()) +
         bias.to(at::kDouble);
}

// The kernels this CPU runs, named for the test's output.
std::vector<RowKernel> available_kernels() {
  std::vector<RowKernel> kernels;
  std::string names;
  for (const RowKernel k : kelm_gpt::ALL_ROW_KERNELS) {
    // A kernel the CPU lacks is left out, since running its instructions would crash the test
    // instead of failing it.
    if (kelm_gpt::row_kernel_available(k)) {
      kernels.push_back(k);
      names += std::string(names.empty() ? "" : ",") + kelm_gpt::row_kernel_name(k);
    }
  }
  testing::Test::RecordProperty("kernels", names);
  return kernels;
}

// One weight row and one input row of whole blocks.
struct IntegerCase {
  const char* name;
  at::Tensor weights;  // [cols]
  at::Tensor inputs;   // [cols]
};

// Inputs chosen to stress the block sums: ordinary random rows, zero blocks, an outlier, and
// weights at the type's limit. Reseeding here gives q8 and q4 the same random draws. Lengths are
// multiples of 32 because the integer kernels work on whole blocks.
std::vector<IntegerCase> integer_cases(WeightType type) {
  at::manual_seed(11);
  const double limit = type == WeightType::kQ4 ? Q4_LIMIT : Q8_LIMIT;
  auto alternating = [](int64_t cols, double magnitude) {
    // Gives -magnitude, +magnitude, -magnitude and so on. The last case pairs weights of -limit,
    // +limit with inputs of +2, -2, so each product is negative and the sum grows in one direction
    // instead of cancelling.
    return at::arange(cols).remainder(2).mul(2).sub(1).to(at::kFloat).mul(magnitude);
  };
  at::Tensor with_zero_block = at::randn({96});
  // narrow() is a view, so this zeroes elements 32 to 63 of the tensor itself, the middle one of
  // its three blocks.
  with_zero_block.narrow(0, 32, 32).zero_();
  at::Tensor one_huge = at::randn({160});
  // Element 77 lies in the block 64 to 95 and sets that block's scale to about 1e6 / 32767 = 30.5,
  // so the ordinary random values beside it round to zero.
  one_huge[77] = 1e6f;
  return {
      {"one block", at::randn({32}), at::randn({32})},
      {"33 blocks", at::randn({1056}), at::randn({1056})},
      {"4096 columns", at::randn({4096}) * 0.02, at::randn({4096})},
      {"a block of zero weights", with_zero_block, at::randn({96})},
      {"zero inputs", at::randn({64}), at::zeros({64})},
      {"one huge input", at::randn({160}), one_huge},
      {"extremes of the same sign", at::full({1024}, limit), at::full({1024}, 3.0f)},
      {"alternating extremes", alternating(1024, limit), alternating(1024, -2.0)},
  };
}

// Sum over blocks of weight scale x input scale x the integer block sum, in
// double, and the same sum of magnitudes.
std::pair<double, double> integer_reference(WeightType type, const uint8_t* row,
                                            QuantisedRow in, int64_t blocks) {
  // Block sums of integers are held exactly in a double, so rounding enters only with the scales.
  // The magnitude is returned as well because positive and negative products may cancel: an error
  // bound relative to a sum near zero would be far too strict.
  double sum = 0.0;
  double magnitude = 0.0;
  for (int64_t b = 0; b < blocks; ++b) {
    const uint8_t* block = row + b * block_bytes(type);
    double block_sum = 0.0;
    double block_magnitude = 0.0;
    for (int64_t j = 0; j < Q8_BLOCK; ++j) {
      const int w = type == WeightType::kQ4 ? q4_block_value(block, j) : q8_block_values(block)[j];
      block_sum += w * in.values[b * Q8_BLOCK + j];
      block_magnitude += std::abs(w * in.values[b * Q8_BLOCK + j]);
    }
    // The weight scale is read by the same function for q8 and q4 blocks; just the decoding of the
    // values differs.
    const double scale = double{q8_block_scale(block)} * in.scales[b];
    sum += scale * block_sum;
    magnitude += scale * block_magnitude;
  }
  return {sum, magnitude};
}

float one_dot(WeightType type, RowKernel kernel, const uint8_t* row, QuantisedRow in, int64_t cols) {
  // Starting from NaN makes a kernel that leaves its output unwritten fail the comparisons instead
  // of passing by chance.
  float out = NAN;
  // The kernel is looked up for a batch of one input row and takes a count of blocks, not of
  // columns.
  kelm_gpt::integer_row_dots(type, kernel, 1)(row, &in, cols / Q8_BLOCK, &out);
  return out;
}

// Two-stage check: the plain kernel is held to the double-precision reference within a tolerance,
// then the available kernels must reproduce the plain result exactly. Integer block sums do not
// depend on the order of addition, which makes bit equality a fair demand if the float steps are
// also done in the same order.
TEST(IntegerRowKernels, EveryPathGivesThePlainBitsAndMatchesTheReference) {
  const std::vector<RowKernel> kernels = available_kernels();
  for (const WeightType type : {WeightType::kQ8, WeightType::kQ4}) {
    for (const IntegerCase& c : integer_cases(type)) {
      SCOPED_TRACE(std::string(weight_type_name(type)) + ", " + c.name);
      const int64_t cols = c.weights.size(0);
      const PackedMatrix w = pack(c.weights.view({1, cols}), type);
      ProductInput input;
      input.prepare(type, c.inputs.data_ptr<float>(), 1, cols, cols);
      const auto [expected, magnitude] =
          integer_reference(type, w.data(), input.quantised(0), cols / Q8_BLOCK);
      const float plain = one_dot(type, RowKernel::kPlain, w.data(), input.quantised(0), cols);
      // The bound scales with the sum of magnitudes; for the zero inputs that sum is 0 and the
      // small constant is what remains.
      EXPECT_LE(std::abs(plain - expected), 1e-6 * magnitude + 1e-30);
      for (const RowKernel kernel : kernels) {
        const float result = one_dot(type, kernel, w.data(), input.quantised(0), cols);
        uint32_t result_bits, plain_bits;
        // Comparing bit patterns tells 0.0 from -0.0, which a float comparison would treat as
        // equal.
        std::memcpy(&result_bits, &result, sizeof result);
        std::memcpy(&plain_bits, &plain, sizeof plain);
        EXPECT_EQ(result_bits, plain_bits) << kelm_gpt::row_kernel_name(kernel);
      }
    }
  }
}

TEST(IntegerRowKernels, InputQuantisationIsWithinHalfAStepAndTheSameInEveryPath) {
  at::manual_seed(12);
  at::Tensor x = at::randn({160});
  // Block 1 is all zeros, so its scale must be 0 and its values 0, without a division by that
  // scale leaking NaN into the result.
  x.narrow(0, 32, 32).zero_();
  // The largest magnitude of block 2 is negative, so a path that takes the maximum without the
  // absolute value gets the wrong scale.
  x[70] = -1e6f;
  // A block whose scale is one step per unit, its values halfway between two
  // steps: each rounds to the even neighbour.
  const at::Tensor ties = x.narrow(0, 128, 32);
  // Writes through the view into elements 128 to 159 of x, giving 0.5, 1.5, 2.5 and so on; the
  // last is then replaced by INPUT_LIMIT, which makes the block's scale exactly 1.
  ties.copy_(at::arange(32).to(at::kFloat).add(0.5f));
  ties[31] = kelm_gpt::INPUT_LIMIT;
  std::vector<int16_t> values(160);
  std::vector<float> scales(5);
  kelm_gpt::quantise_input_row(x.data_ptr<float>(), 160, values.data(), scales.data(),
                               RowKernel::kPlain);
  for (int64_t b = 0; b < 5; ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    const at::Tensor block = x.narrow(0, b * Q8_BLOCK, Q8_BLOCK);
    EXPECT_FLOAT_EQ(scales[b], block.abs().max().item<float>() / kelm_gpt::INPUT_LIMIT);
    int largest = 0;
    for (int64_t j = 0; j < Q8_BLOCK; ++j) {
      const int64_t k = b * Q8_BLOCK + j;
      // Rounding to the nearest step errs by at most half a step, which the ties reach exactly;
      // the extra 0.0001 leaves room for float rounding. For the zero block both sides are 0.
      EXPECT_LE(std::abs(x[k].item<double>() - double{scales[b]} * values[k]),
                0.5001 * scales[b]);
      largest = std::max(largest, std::abs(int{values[k]}));
    }
    // The largest element of a nonzero block must map to the full 16-bit range, or precision is
    // being wasted.
    EXPECT_EQ(largest, b == 1 ? 0 : 32767);
  }
  // The inputs 0.5, 1.5 and 2.5 become 0, 2 and 2; rounding halves upwards would give 1, 2 and 3.
  EXPECT_EQ(values[128], 0);
  EXPECT_EQ(values[129], 2);
  EXPECT_EQ(values[130], 2);
  for (const RowKernel kernel : available_kernels()) {
    std::vector<int16_t> path_values(160);
    std::vector<float> path_scales(5);
    kelm_gpt::quantise_input_row(x.data_ptr<float>(), 160, path_values.data(), path_scales.data(),
                                 kernel);
    EXPECT_EQ(path_values, values) << kelm_gpt::row_kernel_name(kernel);
    EXPECT_EQ(path_scales, scales) << kelm_gpt::row_kernel_name(kernel);
  }
}

TEST(PackedRowKernels, EveryTypeAndPathMatchesTheReference) {
  struct Case {
    WeightType type;
    int64_t cols;
  };
  // 1000 leaves a float16 tail after the groups of 32; 1056 is an odd block count.
  const Case cases[] = {{WeightType::kFloat16, 1000}, {WeightType::kFloat16, 4096},
                        {WeightType::kQ8, 1056},      {WeightType::kQ8, 4096},
                        {WeightType::kQ4, 1056},      {WeightType::kQ4, 4096}};
  RecordProperty("simd", kelm_gpt::packed_rows_use_simd() ? "avx2" : "none");
  const std::vector<RowKernel> kernels = available_kernels();
  at::manual_seed(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(weight_type_name(c.type)) + " cols " + std::to_string(c.cols));
    const int64_t rows = 37;
    const PackedMatrix w = pack(at::randn({rows, c.cols}) * 0.02, c.type);
    const at::Tensor bias = at::randn({rows});
    const at::Tensor x = at::randn({c.cols});
    const at::Tensor expected = reference_linear(w, bias, x);
    const PackedRows p = kelm_gpt::packed_rows_of(w, bias.data_ptr<float>());
    ProductInput input;
    input.prepare(c.type, x.data_ptr<float>(), 1, c.cols, c.cols);
    for (const RowKernel kernel : kernels) {
      SCOPED_TRACE(kelm_gpt::row_kernel_name(kernel));
      // A row that neither range writes stays NaN and fails the comparison. Both calls get the
      // same output pointer, so a range writes at its own row indices, not from the start of the
      // buffer.
      at::Tensor out = at::full({rows}, NAN);
      // Two ranges, as threads take them.
      kelm_gpt::packed_product(p, input, {0, 12}, out.data_ptr<float>(), rows, kernel);
      kelm_gpt::packed_product(p, input, {12, rows}, out.data_ptr<float>(), rows, kernel);
      EXPECT_LT(relative_difference(out, expected), kTolerance);
    }
  }
}

TEST(PackedRowKernels, ARowGivesTheSameBitsInABatchAsAlone) {
  at::manual_seed(13);
  // A tile of four inputs and one more; an odd block count.
  const int64_t rows = 40, cols = 1056, batch = 5;
  const at::Tensor bias = at::randn({rows});
  const at::Tensor x = at::randn({batch, cols});
  const std::vector<RowKernel> kernels = available_kernels();
  for (const WeightType type : {WeightType::kFloat16, WeightType::kQ8, WeightType::kQ4}) {
    for (const RowKernel kernel : kernels) {
      SCOPED_TRACE(std::string(weight_type_name(type)) + " " + kelm_gpt::row_kernel_name(kernel));
      const PackedMatrix w = pack(at::randn({rows, cols}) * 0.02, type);
      const PackedRows p = kelm_gpt::packed_rows_of(w, bias.data_ptr<float>());
      ProductInput all;
      all.prepare(type, x.data_ptr<float>(), batch, cols, cols);
      // One line of output per input row; the `rows` argument passed to packed_product is the
      // distance between those lines.
      at::Tensor together = at::full({batch, rows}, NAN);
      kelm_gpt::packed_product(p, all, {0, 24}, together.data_ptr<float>(), rows, kernel);
      kelm_gpt::packed_product(p, all, {24, rows}, together.data_ptr<float>(), rows, kernel);
      for (int64_t i = 0; i < batch; ++i) {
        ProductInput one;
        one.prepare(type, x[i].data_ptr<float>(), 1, cols, cols);
        at::Tensor alone = at::full({rows}, NAN);
        kelm_gpt::packed_product(p, one, {0, rows}, alone.data_ptr<float>(), rows, kernel);
        // at::equal needs identical values and treats NaN as unequal, so unwritten outputs fail
        // here too.
        EXPECT_TRUE(at::equal(together[i], alone)) << "input row " << i;
        // Float16 is left out because its float sums may be added in a different order on another
        // path, which changes the rounding; it is compared within one kernel only.
        if (is_block_type(type)) {  // and the same bits on every path
          at::Tensor plain = at::full({rows}, NAN);
          kelm_gpt::packed_product(p, one, {0, rows}, plain.data_ptr<float>(), rows, RowKernel::kPlain);
          EXPECT_TRUE(at::equal(plain, alone)) << "input row " << i;
        }
      }
    }
  }
}

// The vector conversion of a piece against the plain one, bit for bit: blocks
// of zeros and of extremes, a row whose float16 values include subnormals and
// infinities and a length with a tail past the vectors.
TEST(VectorDequantise, GivesThePlainValuesOfEveryType) {
  at::manual_seed(8);
  at::Tensor m = at::randn({3, 64});
  m[1].slice(0, 0, 32).zero_();
  // Overflows to infinity as float16; in the block types it sets the scale of block 32 to 63, so
  // its neighbours quantise to zero.
  m[1][40] = 1e30;
  // Assigning to the temporary that slice() returns copies the values into m, whereas assigning to
  // a named tensor would just rebind it.
  m[2].slice(0, 0, 4) = at::tensor({6e-8, -3e-6, 1e6, -1e6});  // float16 subnormals and infinities
  for (const WeightType type : {WeightType::kFloat16, WeightType::kQ8, WeightType::kQ4}) {
    SCOPED_TRACE(weight_type_name(type));
    const PackedMatrix w = pack(m, type);
    // Float16 can stop at any length, and 61 leaves a tail; the block types are given their two
    // whole blocks.
    const int64_t count = type == WeightType::kFloat16 ? 61 : 64;
    for (int64_t r = 0; r < w.rows; ++r) {
      std::vector<float> plain(count), vector(count);
      dequantise(type, w.row(r), count, plain.data());
      kelm_gpt::vector_dequantise(type, w.row(r), count, vector.data());
      EXPECT_EQ(std::memcmp(plain.data(), vector.data(), count * sizeof(float)), 0) << "row " << r;
    }
  }
}

TEST(PackedLinear, OneAndManyRowsMatchTheReference) {
  at::manual_seed(6);
  // Not a multiple of the rows a task takes (16); several tiles of input rows and a rest.
  const int64_t rows = 300;
  const at::Tensor bias = at::randn({rows});
  for (const WeightType type : {WeightType::kFloat16, WeightType::kQ8, WeightType::kQ4}) {
    SCOPED_TRACE(weight_type_name(type));
    const PackedMatrix w = pack(at::randn({rows, 1024}) * 0.02, type);
    // The first shape is a single input row, the second 2 x 5 = 10 rows, which must come back with
    // their leading dimensions kept.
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
  // The weight has to be packed before it is emptied. With no float weight left, a code path that
  // still used it could not produce the expected scores unnoticed.
  slot = pack(linear->weight.detach(), type);
  linear->weight.set_data(at::empty({0}));
}

// Shares one decoder among the tests of the suite, since building and packing it is costly. The
// tests use its weights as set up here, so a test that changed them would affect the ones run
// after it.
class PackedDecoder : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    torch::NoGradGuard no_grad;
    torch::manual_seed(8);
    decoder_ = new GPTDecoder();
    GPTDecoderImpl& d = **decoder_;
    // The no-grad guard ends with this function, so gradients are turned off on the parameters
    // themselves too.
    for (auto& item : d.named_parameters()) item.value().requires_grad_(false);
    // Mixed on purpose: a float16, a q8 and a q4 layer, the rest float32.
    const WeightType types[] = {WeightType::kFloat16, WeightType::kQ8, WeightType::kQ4};
    for (int l = 0; l < 3; ++l) {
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
  // Near misses that must give null: a bias, a layer index one past the last, an index that is not
  // a number, a layer norm, and weights outside the layers that have no slot.
  for (const char* other : {"gpt.29.c_attn.bias", "gpt.30.c_fc.weight", "gpt.x.c_fc.weight",
                            "gpt.1.ln_1.weight", "text_head.weight", "mel_embedding.weight"}) {
    EXPECT_EQ(d().packed_slot(other), nullptr) << other;
  }
}

// Runs nine positions at once without a cache, then again as a prompt of six followed by single
// steps for positions 6, 7 and 8. The steps must go in that order, because each continues from the
// cache the earlier calls filled.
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
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(stepped.has_value()) << "the fused step refused the packed layers";
    // The fused step's result still needs the final layer norm before it can be compared with
    // run_transformer's output.
    EXPECT_LT(relative_difference(d().gpt_ln_f(*stepped), expected.narrow(1, t, 1)), kTolerance)
        << "position " << t;
  }
}

TEST_F(PackedDecoder, CodeScoresUseThePackedHead) {
  torch::NoGradGuard no_grad;
  const at::Tensor frame = at::randn({1, 1024});
  // Confirms that the float weight is gone, so the scores below have to come from the packed head.
  EXPECT_EQ(d().mel_head->weight.numel(), 0);
  const at::Tensor expected = reference_linear(d().mel_head_packed, d().mel_head->bias, frame);
  EXPECT_LT(relative_difference(d().code_scores(frame), expected.squeeze(0)), kTolerance);
}

}  // namespace
