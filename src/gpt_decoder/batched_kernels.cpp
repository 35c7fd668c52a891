#include "gpt_decoder/batched_kernels.h"

#include <algorithm>

#include "gpt_decoder/avx2_copy.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELM_HAS_AVX2_BATCH_KERNELS 1
#define KELM_AVX2_BATCH __attribute__((target("avx2,fma,f16c")))
#endif

namespace kelm_gpt {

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
// Input rows the packed all-inputs kernels take at once (their sums stay on the stack).
constexpr int64_t MAX_SIMD_BATCH = 16;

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
KELM_WITH_AVX2_COPY
void piece_sums(const float* weight, int64_t stride, const RowBatch& x, int64_t cols,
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

// out[r] = bias[r] + the pieces' sums of row r in piece order, for r in `rows`.
KELM_WITH_AVX2_COPY
void add_up_pieces(const DenseRows& d, const float* partials, ItemRange rows, float* out) {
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

}  // namespace

void dense_rows_batch(const DenseRows& d, const RowBatch& x, ItemRange rows) {
  for (int64_t first = rows.begin; first < rows.end; first += ROWS_PER_GROUP) {
    const ItemRange group{first, std::min(first + ROWS_PER_GROUP, rows.end)};
    for (int64_t b = 0; b < x.batch; ++b) {
      dense_rows(d, x.in + b * d.cols, group, x.out + b * d.rows);
    }
  }
}

namespace {

#ifdef KELM_HAS_AVX2_BATCH_KERNELS

// The row kernels' order of operations (packed_kernels.cpp) with each weight
// block converted once and applied to every input row: for each row the same
// sequence of vector operations as the single-row kernel, so the sums are
// those of the single-row kernel.

KELM_AVX2_BATCH float lane_sum(__m256 v) {
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
  return _mm_cvtss_f32(_mm_add_ss(twos, _mm_shuffle_ps(twos, twos, 1)));
}

KELM_AVX2_BATCH __m256 eight_q8_values(__m128i bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

// A q8 block's 32 values as four vectors of eight.
struct Q8Block {
  __m256 v[4];
  __m256 scale;
};

KELM_AVX2_BATCH Q8Block load_q8_block(const uint8_t* block) {
  const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8_block_values(block)));
  const __m128i low = _mm256_castsi256_si128(q);
  const __m128i high = _mm256_extracti128_si256(q, 1);
  return {{eight_q8_values(low), eight_q8_values(_mm_srli_si128(low, 8)), eight_q8_values(high),
           eight_q8_values(_mm_srli_si128(high, 8))},
          _mm256_set1_ps(q8_block_scale(block))};
}

KELM_AVX2_BATCH __m256 q8_block_sum(const Q8Block& w, const float* x, __m256 sum) {
  __m256 dot = _mm256_mul_ps(w.v[0], _mm256_loadu_ps(x));
  dot = _mm256_fmadd_ps(w.v[1], _mm256_loadu_ps(x + 8), dot);
  dot = _mm256_fmadd_ps(w.v[2], _mm256_loadu_ps(x + 16), dot);
  dot = _mm256_fmadd_ps(w.v[3], _mm256_loadu_ps(x + 24), dot);
  return _mm256_fmadd_ps(w.scale, dot, sum);
}

// Even and odd blocks into two sums per input row, as the single-row kernel.
KELM_AVX2_BATCH void q8_row_all_inputs(const PackedRows& p, int64_t r, const RowBatch& x) {
  __m256 even[MAX_SIMD_BATCH];
  __m256 odd[MAX_SIMD_BATCH];
  for (int64_t b = 0; b < x.batch; ++b) even[b] = odd[b] = _mm256_setzero_ps();
  const uint8_t* row = p.weight + r * p.row_bytes;
  const int64_t blocks = p.cols / Q8_BLOCK;
  for (int64_t k = 0; k + 2 <= blocks; k += 2) {
    const Q8Block first = load_q8_block(row + k * Q8_BLOCK_BYTES);
    const Q8Block second = load_q8_block(row + (k + 1) * Q8_BLOCK_BYTES);
    for (int64_t b = 0; b < x.batch; ++b) {
      const float* in = x.in + b * p.cols + k * Q8_BLOCK;
      even[b] = q8_block_sum(first, in, even[b]);
      odd[b] = q8_block_sum(second, in + Q8_BLOCK, odd[b]);
    }
  }
  for (int64_t b = 0; b < x.batch; ++b) {
    x.out[b * p.rows + r] = p.bias[r] + lane_sum(_mm256_add_ps(even[b], odd[b]));
  }
}

// Four sums of eight lanes per input row, as the single-row kernel.
KELM_AVX2_BATCH void f16_row_all_inputs(const PackedRows& p, int64_t r, const RowBatch& x) {
  __m256 acc[MAX_SIMD_BATCH][4];
  for (int64_t b = 0; b < x.batch; ++b) {
    for (int k = 0; k < 4; ++k) acc[b][k] = _mm256_setzero_ps();
  }
  const uint8_t* row = p.weight + r * p.row_bytes;
  for (int64_t j = 0; j + 32 <= p.cols; j += 32) {
    __m256 w[4];
    for (int k = 0; k < 4; ++k) {
      w[k] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * (j + 8 * k))));
    }
    for (int64_t b = 0; b < x.batch; ++b) {
      const float* in = x.in + b * p.cols + j;
      for (int k = 0; k < 4; ++k) acc[b][k] = _mm256_fmadd_ps(w[k], _mm256_loadu_ps(in + 8 * k), acc[b][k]);
    }
  }
  for (int64_t b = 0; b < x.batch; ++b) {
    const __m256 total =
        _mm256_add_ps(_mm256_add_ps(acc[b][0], acc[b][1]), _mm256_add_ps(acc[b][2], acc[b][3]));
    x.out[b * p.rows + r] = p.bias[r] + (lane_sum(total) + 0.0f);
  }
}

#endif  // KELM_HAS_AVX2_BATCH_KERNELS

// Whether the weight's rows can go through the all-inputs kernels (taking
// up to MAX_SIMD_BATCH input rows at a time): AVX2, and no tail the
// single-row kernels would sum in plain code. Either way the choice does not
// depend on the number of input rows.
bool all_inputs_kernel_fits(const PackedRows& p) {
#ifdef KELM_HAS_AVX2_BATCH_KERNELS
  const int64_t whole = p.type == WeightType::kQ8 ? 2 * Q8_BLOCK : 32;
  return packed_rows_use_simd() && p.cols % whole == 0;
#else
  (void)p;
  return false;
#endif
}

}  // namespace

void packed_rows_batch(const PackedRows& p, const RowBatch& x, ItemRange rows) {
#ifdef KELM_HAS_AVX2_BATCH_KERNELS
  if (all_inputs_kernel_fits(p)) {
    for (int64_t first = 0; first < x.batch; first += MAX_SIMD_BATCH) {
      const RowBatch part{x.in + first * p.cols, x.out + first * p.rows,
                          std::min(MAX_SIMD_BATCH, x.batch - first)};
      for (int64_t r = rows.begin; r < rows.end; ++r) {
        if (p.type == WeightType::kQ8) {
          q8_row_all_inputs(p, r, part);
        } else {
          f16_row_all_inputs(p, r, part);
        }
      }
    }
    return;
  }
#endif
  for (int64_t first = rows.begin; first < rows.end; first += ROWS_PER_GROUP) {
    const ItemRange group{first, std::min(first + ROWS_PER_GROUP, rows.end)};
    for (int64_t b = 0; b < x.batch; ++b) {
      packed_rows(p, x.in + b * p.cols, group, x.out + b * p.rows);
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
