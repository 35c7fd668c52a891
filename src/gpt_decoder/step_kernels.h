// Raw float kernels of the fused single-position decoder step. They touch no
// LibTorch state, so OpenMP worker threads may run them.
#pragma once

#include <cstdint>

namespace kelm_gpt {

// A linear layer as raw pointers: weight [rows, cols] row-major, bias [rows].
// With `transposed` the weight is stored as its transpose, [cols, rows]
// row-major: the [in, out] layout the archive keeps the layer weights in.
struct DenseRows {
  const float* weight;
  const float* bias;
  int64_t rows;
  int64_t cols;
  bool transposed = false;
};

// A layer norm's learned scale and shift [width] and its epsilon.
struct NormParams {
  const float* weight;
  const float* bias;
  float eps;
};

// Half-open range [begin, end) of rows, heads or other items.
struct ItemRange {
  int64_t begin;
  int64_t end;
};

// dense_rows computes this many rows per pass over the input vector.
constexpr int64_t DENSE_ROW_GROUP = 4;
// Threads take the rows of a product in shares of whole groups of this many:
// whole groups of dense_rows, and whole cache lines of the output, so that no
// two threads write the same line.
constexpr int64_t DENSE_SHARE_GROUP = 16;

// The contiguous share of `count` items that thread `thread` of `threads`
// takes, cut at multiples of `group` (the last share takes any remainder).
ItemRange share_of(int64_t count, int64_t group, int thread, int threads);

// out[r] = bias[r] + weight row r . in, for every row r in `rows`. Rows go
// in groups of DENSE_ROW_GROUP, so each load of `in` serves four rows and the
// four sums are independent chains; a row's sum does not depend on where the
// range starts as long as it starts at a multiple of the group.
void dense_rows(const DenseRows& d, const float* in, ItemRange rows, float* out);

// out = layer norm of x [width] with the learned scale and shift.
void layer_norm_row(const float* x, const NormParams& norm, int64_t width, float* out);

// values[i] = GELU of values[i] with the tanh approximation, for i below
// `count`, in vectors of 16 (AVX-512 where the CPU has it). Each value gets
// the same bits wherever the run starts.
void gelu_tanh_values(float* values, int64_t count);

// Attention of one head's query [HEAD_WIDTH] over `positions` keys and values
// (rows of HEAD_WIDTH, one after the other): softmax of the scaled scores,
// then the weighted sum of the values into out [HEAD_WIDTH]. `scores` is
// working room for `positions` floats.
void attend_one_query(const float* query, const float* keys, const float* values,
                      int64_t positions, float* scores, float* out);

}  // namespace kelm_gpt
