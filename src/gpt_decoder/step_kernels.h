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

// A transposed weight is read in pieces of this many stored rows (inputs)
// and blocks of this many columns (outputs): each piece of a block is a run
// of contiguous stretches, one work item.
constexpr int64_t COLUMN_PIECE_ROWS = 64;
constexpr int64_t COLUMN_BLOCK = 1024;

// Floats of working room dense_columns needs for `d`.
int64_t column_partials_size(const DenseRows& d);

// The product for a transposed weight, done by all `threads` threads of the
// current OpenMP team together (each calls it, with a barrier inside): out[r]
// = bias[r] + sum over j of in[j] * stored row j at r, for the rows r in this
// thread's `rows`. The threads first split the work items, each summing its
// stored rows into `partials` (shared, column_partials_size floats), so that
// every thread streams contiguous weight memory as in the other layout; then
// each adds up the pieces of its rows. The pieces are fixed and added in
// order, so a row's value does not depend on the thread count.
void dense_columns(const DenseRows& d, const float* in, ItemRange rows, float* out,
                   float* partials, int thread, int threads);

// out = layer norm of x [width] with the learned scale and shift.
void layer_norm_row(const float* x, const NormParams& norm, int64_t width, float* out);

// GELU with the tanh approximation.
float gelu_tanh(float v);

// Attention of one head's query [HEAD_WIDTH] over `positions` keys and values
// (rows of HEAD_WIDTH, one after the other): softmax of the scaled scores,
// then the weighted sum of the values into out [HEAD_WIDTH]. `scores` is
// working room for `positions` floats.
void attend_one_query(const float* query, const float* keys, const float* values,
                      int64_t positions, float* scores, float* out);

}  // namespace kelm_gpt
