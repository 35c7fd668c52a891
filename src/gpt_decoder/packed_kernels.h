// Row products over weights kept in a packed type (float16 or q8, see
// manifest_loader/weight_format.h), dequantised in registers. Like the float
// kernels they touch no LibTorch state, so OpenMP worker threads may run them.
#pragma once

#include <cstdint>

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

// Which code computes the products: kAuto takes the AVX2 one where the CPU
// has AVX2, FMA and F16C, kPlain the portable C++ one (the same sums in
// another order, so the two agree within float rounding).
enum class RowKernel { kAuto, kPlain };

PackedRows packed_rows_of(const PackedMatrix& weight, const float* bias);

// out[r] = bias[r] + packed row r . in, for every row r in `rows`.
void packed_rows(const PackedRows& p, const float* in, ItemRange rows, float* out,
                 RowKernel kernel = RowKernel::kAuto);

// Whether kAuto runs the AVX2 code on this CPU.
bool packed_rows_use_simd();

}  // namespace kelm_gpt
