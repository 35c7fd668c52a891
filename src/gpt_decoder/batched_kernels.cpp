#include "gpt_decoder/batched_kernels.h"

#include <algorithm>

#include "gpt_decoder/avx2_copy.h"
#include "matrix/range_check.h"

namespace kelm_gpt {

using kelm_matrix::check_floats;

namespace {

// Output rows per group of the row-major products: 16 float rows of 4096
// (256 KiB) or 16 packed ones stay in the cache while every input row passes.
constexpr int64_t ROWS_PER_GROUP = DENSE_SHARE_GROUP;
// Stored rows read per pass over the sums of a transposed product.
constexpr int64_t COLUMN_STEP = 4;
// Columns summed for all input rows before the next stretch: 64 floats of
// each of the four stored rows stay in registers and the first cache level.
constexpr int64_t COLUMN_STRETCH = 64;
// Columns per work item: wide blocks for one or two rows, where the weight
// stream dominates, narrower ones for more rows, where the arithmetic does
// and more items balance the threads. Neither changes any sum.
constexpr int64_t WIDE_COLUMN_BLOCK = 1024;
constexpr int64_t NARROW_COLUMN_BLOCK = 256;
constexpr int64_t WIDE_BLOCK_MAX_BATCH = 2;
// Rows added up at a time from the pieces.
constexpr int64_t REDUCE_BLOCK = 256;

int64_t column_pieces(const DenseRows& d) {
  return (d.cols + COLUMN_PIECE_ROWS - 1) / COLUMN_PIECE_ROWS;
}

int64_t column_block(int64_t batch) {
  return batch <= WIDE_BLOCK_MAX_BATCH ? WIDE_COLUMN_BLOCK : NARROW_COLUMN_BLOCK;
}

// Where one work item's sums go: input row b's sums of column c at
// sums[b * stride + c].
struct PieceSums {
  float* sums;
  int64_t stride;
};

// For every input row b: sums[b][c] = sum over the stored rows j in
// [first_row, end_row) of in[b][j] * weight[j * stride + c], for c < n.
// Each sum takes the stored rows in the same order for every b.
KELM_WITH_AVX2_COPY KELM_UNCHECKED_LOOP
void piece_sums_loop(const float* weight, int64_t stride, const RowBatch& x, int64_t cols,
                     int64_t first_row, int64_t end_row, int64_t n, const PieceSums& to) {
  for (int64_t b = 0; b < x.batch; ++b) {
    std::fill(to.sums + b * to.stride, to.sums + b * to.stride + n, 0.0f);
  }
  int64_t j = first_row;
  for (; j + COLUMN_STEP <= end_row; j += COLUMN_STEP) {
    const float* w0 = weight + j * stride;
    const float* w1 = w0 + stride;
    const float* w2 = w1 + stride;
    const float* w3 = w2 + stride;
    for (int64_t c0 = 0; c0 < n; c0 += COLUMN_STRETCH) {
      const int64_t m = std::min(COLUMN_STRETCH, n - c0);
      for (int64_t b = 0; b < x.batch; ++b) {
        const float* in = x.in + b * cols + j;
        const float a0 = in[0], a1 = in[1], a2 = in[2], a3 = in[3];
        float* sums = to.sums + b * to.stride + c0;
#pragma omp simd
        for (int64_t c = 0; c < m; ++c) {
          sums[c] += a0 * w0[c0 + c] + a1 * w1[c0 + c] + a2 * w2[c0 + c] + a3 * w3[c0 + c];
        }
      }
    }
  }
  for (; j < end_row; ++j) {
    const float* wj = weight + j * stride;
    for (int64_t b = 0; b < x.batch; ++b) {
      const float a = x.in[b * cols + j];
      float* sums = to.sums + b * to.stride;
#pragma omp simd
      for (int64_t c = 0; c < n; ++c) {
        sums[c] += a * wj[c];
      }
    }
  }
}

void piece_sums(const float* weight, int64_t stride, const RowBatch& x, int64_t cols,
                int64_t first_row, int64_t end_row, int64_t n, const PieceSums& to) {
  if (end_row > first_row)
    check_floats(weight + first_row * stride, (end_row - 1 - first_row) * stride + n);
  for (int64_t b = 0; b < x.batch; ++b) {
    check_floats(x.in + b * cols + first_row, end_row - first_row);
    check_floats(to.sums + b * to.stride, n);
  }
  piece_sums_loop(weight, stride, x, cols, first_row, end_row, n, to);
}

// out[r] = bias[r] + the pieces' sums of row r in piece order, for r in `rows`.
KELM_WITH_AVX2_COPY KELM_UNCHECKED_LOOP
void add_up_pieces_loop(const DenseRows& d, const float* partials, ItemRange rows, float* out) {
  const int64_t pieces = column_pieces(d);
  for (int64_t first = rows.begin; first < rows.end; first += REDUCE_BLOCK) {
    const int64_t n = std::min(REDUCE_BLOCK, rows.end - first);
    float sums[REDUCE_BLOCK];
    std::fill(sums, sums + n, 0.0f);
    for (int64_t p = 0; p < pieces; ++p) {
      const float* piece = partials + p * d.rows + first;
#pragma omp simd
      for (int64_t r = 0; r < n; ++r) {
        sums[r] += piece[r];
      }
    }
    for (int64_t r = 0; r < n; ++r) {
      out[first + r] = d.bias[first + r] + sums[r];
    }
  }
}

void add_up_pieces(const DenseRows& d, const float* partials, ItemRange rows, float* out) {
  const int64_t count = rows.end - rows.begin;
  if (count <= 0) return;
  check_floats(partials + rows.begin, (column_pieces(d) - 1) * d.rows + count);
  check_floats(d.bias + rows.begin, count);
  check_floats(out + rows.begin, count);
  add_up_pieces_loop(d, partials, rows, out);
}

}  // namespace

void dense_rows_batch(const DenseRows& d, const RowBatch& x, ItemRange rows) {
  for (int64_t first = rows.begin; first < rows.end; first += ROWS_PER_GROUP) {
    const ItemRange group{first, std::min(first + ROWS_PER_GROUP, rows.end)};
    for (int64_t b = 0; b < x.batch; ++b) {
      dense_rows(d, x.in + b * d.cols, group, x.out + b * d.rows);
    }
  }
}

int64_t column_partials_size(const DenseRows& d, int64_t batch) {
  return batch * column_pieces(d) * d.rows;
}

void dense_columns_batch(const DenseRows& d, const RowBatch& x, ItemRange rows, float* partials,
                         int thread, int threads) {
  const int64_t pieces = column_pieces(d);
  const int64_t block = column_block(x.batch);
  const int64_t blocks = (d.rows + block - 1) / block;
  const int64_t row_partials = pieces * d.rows;
  const ItemRange items = share_of(pieces * blocks, 1, thread, threads);
  for (int64_t item = items.begin; item < items.end; ++item) {
    const int64_t piece = item % pieces;
    const int64_t first = item / pieces * block;
    const int64_t first_row = piece * COLUMN_PIECE_ROWS;
    piece_sums(d.weight + first, d.rows, x, d.cols, first_row,
               std::min(first_row + COLUMN_PIECE_ROWS, d.cols), std::min(block, d.rows - first),
               {partials + piece * d.rows + first, row_partials});
  }
#pragma omp barrier
  for (int64_t b = 0; b < x.batch; ++b) {
    add_up_pieces(d, partials + b * row_partials, rows, x.out + b * d.rows);
  }
}

}  // namespace kelm_gpt
