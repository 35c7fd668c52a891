// Row products over weights kept in a packed type (float16, q8 or q4, see
// manifest_loader/weight_format.h). Float16 rows are converted in registers
// against float inputs; q8 and q4 rows take integer dot products with the
// input quantised to 16 bits per block (gpt_decoder/integer_dot.h). Like the
// float kernels they touch no LibTorch state, so OpenMP worker threads may
// run them.
#pragma once

#include <cstdint>
#include <vector>

#include "gpt_decoder/integer_dot.h"
#include "gpt_decoder/step_kernels.h"
#include "manifest_loader/weight_format.h"

namespace kelm_gpt {

// A packed linear layer as raw pointers: `rows` rows of `row_bytes` packed
// bytes each, one after the other, and the bias [rows].
struct PackedRows {
  WeightType type;
  const uint8_t* weight;
  const float* bias;
  int64_t rows;
  int64_t cols;
  int64_t row_bytes;
};

PackedRows packed_rows_of(const PackedMatrix& weight, const float* bias);

// B input rows made ready for products with weights of one packed type:
// float16 reads the floats themselves (which must outlive this), q8 and q4
// read them quantised to 16 bits per block of 32 (and arranged for the
// AVX-512 kernel), done once here for every weight row the products then
// take. Reused, it keeps its memory.
class ProductInput {
 public:
  // Takes `count` rows of `cols` floats, row i at rows + i * stride, and
  // prepares them all.
  void prepare(WeightType type, const float* rows, int64_t count, int64_t cols, int64_t stride);
  // As prepare, but leaves the quantisation to quantise(), so that threads
  // may share it out.
  void take(WeightType type, const float* rows, int64_t count, int64_t cols, int64_t stride);
  // Quantises input rows `inputs` (nothing to do for float16).
  void quantise(ItemRange inputs);

  int64_t count() const { return count_; }
  int64_t cols() const { return cols_; }
  const float* floats(int64_t i) const { return floats_ + i * stride_; }
  QuantisedRow quantised(int64_t i) const {
    return {values_.data() + i * cols_, scales_.data() + i * blocks(), arranged_.data() + i * arranged_room(),
            spread_scales_.data() + i * spread_room(), q4_offsets(i)};
  }

 private:
  int64_t blocks() const { return cols_ / Q8_BLOCK; }
  int64_t arranged_room() const { return blocks() / 2 * ARRANGED_PER_PAIR; }
  int64_t spread_room() const { return blocks() / 2 * SPREAD_PER_PAIR; }
  int64_t offsets_room() const { return blocks() / 2 * OFFSETS_PER_PAIR; }
  // Input row i's q4 offsets; nullptr for other types.
  int32_t* q4_offsets(int64_t i) {
    return type_ == WeightType::kQ4 ? q4_offsets_.data() + i * offsets_room() : nullptr;
  }
  const int32_t* q4_offsets(int64_t i) const { return const_cast<ProductInput*>(this)->q4_offsets(i); }

  WeightType type_ = WeightType::kFloat16;
  const float* floats_ = nullptr;
  int64_t count_ = 0;
  int64_t cols_ = 0;
  int64_t stride_ = 0;
  std::vector<int16_t> values_;
  std::vector<float> scales_;
  std::vector<int16_t> arranged_;
  std::vector<float> spread_scales_;
  std::vector<int32_t> q4_offsets_;
};

// The product over many rows: B input rows x packed weight -> B output rows.
//   out[i * out_stride + r] = bias[r] + packed row r . input row i
// for every input row i of `in` (prepared for p.type) and every weight row r
// in `rows`. Each weight row is read once for all B inputs while it is in the
// cache. Every (i, r) value is computed by the same single-row code whatever
// B is and wherever `rows` starts, so a row's result does not depend on the
// batch it came in or on how threads share the rows: the generation step
// (B = 1), a batched step of several requests and the passes over many
// positions all give the same bits for the same input row.
void packed_product(const PackedRows& p, const ProductInput& in, ItemRange rows, float* out,
                    int64_t out_stride, RowKernel kernel = RowKernel::kAuto);

// Whether the float16 rows are converted by vector code on this CPU (where it
// has AVX2, FMA and F16C; otherwise plain C++ that agrees within float
// rounding). Where it also has AVX-512, kAuto and kAvx512Vnni take AVX-512
// code with more sums per input (its bits differ from the AVX2 code's within
// float rounding), the other kernels the AVX2 code.
bool packed_rows_use_simd();

}  // namespace kelm_gpt
