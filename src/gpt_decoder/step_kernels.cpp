#include "gpt_decoder/step_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gpt_decoder/gpt_constants.h"

namespace kelm_gpt {

namespace {

// dense_columns reads this many stored rows per pass over its sums.
constexpr int64_t COLUMN_STEP = 4;
// and adds up the pieces of this many rows at a time.
constexpr int64_t REDUCE_BLOCK = 256;

// sqrt(2 / pi) and the cubic coefficient of the tanh approximation of GELU.
constexpr float GELU_BETA = 0.7978845608028654f;
constexpr float GELU_KAPPA = 0.044715f;

}  // namespace

// The products stream the weights from memory, yet one core streams them ~10 %
// faster with 256-bit loads. The library is built for plain x86-64, so an AVX2
// copy is made besides, and the loader picks it where the CPU has AVX2. Only
// with GCC: clang 14 compiles such a function for AVX2 alone, without the
// plain copy.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KELM_WITH_AVX2_COPY __attribute__((target_clones("avx2", "default")))
#else
#define KELM_WITH_AVX2_COPY
#endif

ItemRange share_of(int64_t count, int64_t group, int thread, int threads) {
  const int64_t groups = count / group;
  const int64_t begin = groups * thread / threads * group;
  const int64_t end = thread + 1 == threads ? count : groups * (thread + 1) / threads * group;
  return {begin, end};
}

KELM_WITH_AVX2_COPY
void dense_rows(const DenseRows& d, const float* in, ItemRange rows, float* out) {
  const int64_t n = d.cols;
  int64_t r = rows.begin;
  // The simd reductions let the compiler split each sum over vector lanes,
  // which it will not do for a plain float sum.
  for (; r + DENSE_ROW_GROUP <= rows.end; r += DENSE_ROW_GROUP) {
    const float* w0 = d.weight + r * n;
    const float* w1 = w0 + n;
    const float* w2 = w1 + n;
    const float* w3 = w2 + n;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
    for (int64_t j = 0; j < n; ++j) {
      s0 += w0[j] * in[j];
      s1 += w1[j] * in[j];
      s2 += w2[j] * in[j];
      s3 += w3[j] * in[j];
    }
    out[r] = d.bias[r] + s0;
    out[r + 1] = d.bias[r + 1] + s1;
    out[r + 2] = d.bias[r + 2] + s2;
    out[r + 3] = d.bias[r + 3] + s3;
  }
  for (; r < rows.end; ++r) {
    const float* w = d.weight + r * n;
    float s = 0.0f;
#pragma omp simd reduction(+ : s)
    for (int64_t j = 0; j < n; ++j) {
      s += w[j] * in[j];
    }
    out[r] = d.bias[r] + s;
  }
}

namespace {

int64_t column_pieces(const DenseRows& d) {
  return (d.cols + COLUMN_PIECE_ROWS - 1) / COLUMN_PIECE_ROWS;
}

int64_t column_blocks(const DenseRows& d) { return (d.rows + COLUMN_BLOCK - 1) / COLUMN_BLOCK; }

// sums[r] = sum over the stored rows j in [first_row, end_row) of in[j] *
// weight[j * stride + r], for r < n.
KELM_WITH_AVX2_COPY
void piece_sums(const float* weight, int64_t stride, const float* in, int64_t first_row,
                int64_t end_row, int64_t n, float* sums) {
  std::fill(sums, sums + n, 0.0f);
  int64_t j = first_row;
  for (; j + COLUMN_STEP <= end_row; j += COLUMN_STEP) {
    const float* w0 = weight + j * stride;
    const float* w1 = w0 + stride;
    const float* w2 = w1 + stride;
    const float* w3 = w2 + stride;
    const float a0 = in[j], a1 = in[j + 1], a2 = in[j + 2], a3 = in[j + 3];
#pragma omp simd
    for (int64_t r = 0; r < n; ++r) {
      sums[r] += a0 * w0[r] + a1 * w1[r] + a2 * w2[r] + a3 * w3[r];
    }
  }
  for (; j < end_row; ++j) {
    const float* wj = weight + j * stride;
    const float a = in[j];
#pragma omp simd
    for (int64_t r = 0; r < n; ++r) {
      sums[r] += a * wj[r];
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

int64_t column_partials_size(const DenseRows& d) { return column_pieces(d) * d.rows; }

void dense_columns(const DenseRows& d, const float* in, ItemRange rows, float* out,
                   float* partials, int thread, int threads) {
  const int64_t pieces = column_pieces(d);
  const ItemRange items = share_of(pieces * column_blocks(d), 1, thread, threads);
  for (int64_t item = items.begin; item < items.end; ++item) {
    const int64_t piece = item % pieces;
    const int64_t first = item / pieces * COLUMN_BLOCK;
    const int64_t first_row = piece * COLUMN_PIECE_ROWS;
    piece_sums(d.weight + first, d.rows, in, first_row,
               std::min(first_row + COLUMN_PIECE_ROWS, d.cols), std::min(COLUMN_BLOCK, d.rows - first),
               partials + piece * d.rows + first);
  }
#pragma omp barrier
  add_up_pieces(d, partials, rows, out);
}

void layer_norm_row(const float* x, const NormParams& norm, int64_t width, float* out) {
  float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
  for (int64_t j = 0; j < width; ++j) {
    sum += x[j];
  }
  const float mean = sum / static_cast<float>(width);
  float squares = 0.0f;
#pragma omp simd reduction(+ : squares)
  for (int64_t j = 0; j < width; ++j) {
    squares += (x[j] - mean) * (x[j] - mean);
  }
  const float inverse_deviation = 1.0f / std::sqrt(squares / static_cast<float>(width) + norm.eps);
#pragma omp simd
  for (int64_t j = 0; j < width; ++j) {
    out[j] = (x[j] - mean) * inverse_deviation * norm.weight[j] + norm.bias[j];
  }
}

float gelu_tanh(float v) {
  return 0.5f * v * (1.0f + std::tanh(GELU_BETA * (v + GELU_KAPPA * v * v * v)));
}

void attend_one_query(const float* query, const float* keys, const float* values,
                      int64_t positions, float* scores, float* out) {
  const auto scale = static_cast<float>(SCORE_SCALE);
  float top = -std::numeric_limits<float>::infinity();
  for (int64_t s = 0; s < positions; ++s) {
    const float* key = keys + s * HEAD_WIDTH;
    float dot = 0.0f;
#pragma omp simd reduction(+ : dot)
    for (int64_t d = 0; d < HEAD_WIDTH; ++d) {
      dot += query[d] * key[d];
    }
    scores[s] = dot * scale;
    top = std::max(top, scores[s]);
  }
  float total = 0.0f;
  for (int64_t s = 0; s < positions; ++s) {
    scores[s] = std::exp(scores[s] - top);
    total += scores[s];
  }
  std::fill(out, out + HEAD_WIDTH, 0.0f);
  for (int64_t s = 0; s < positions; ++s) {
    const float weight = scores[s] / total;
    const float* value = values + s * HEAD_WIDTH;
#pragma omp simd
    for (int64_t d = 0; d < HEAD_WIDTH; ++d) {
      out[d] += weight * value[d];
    }
  }
}

}  // namespace kelm_gpt
