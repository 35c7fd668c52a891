/*
 * Computes the float work of a decoder step on raw pointers: matrix rows times a vector, layer
 * norm, GELU and one head's attention. Callers split rows between threads with share_of and hand
 * each range to dense_rows. The public entries for products, GELU and attention pass their spans
 * to check_floats before entering the inner loops. GELU and attention then pick an instruction set
 * at run time, limited to the kernels compiled in. No kernel allocates; attention writes its
 * scores into the caller's buffer.
 */
#include "gpt_decoder/step_kernels.h"

#include <sleef.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "gpt_decoder/avx2_copy.h"
#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/step_avx2.h"
#include "gpt_decoder/step_avx512.h"
#include "matrix/range_check.h"

namespace kelm_gpt {

using kelm_matrix::check_floats;

// Multiplying before dividing spreads the whole groups evenly, and one share's end is the same
// expression as the next one's begin, so shares neither overlap nor leave gaps. For 100 items in
// groups of 16 over 4 threads there are 6 groups, cut as 0-16, 16-48, 48-64 and 64-100. With fewer
// items than one group, every share but the last is empty.
ItemRange share_of(int64_t count, int64_t group, int thread, int threads) {
  const int64_t groups = count / group;
  const int64_t begin = groups * thread / threads * group;
  const int64_t end = thread + 1 == threads ? count : groups * (thread + 1) / threads * group;
  return {begin, end};
}

namespace {

// Reads the weight as [rows, cols] without looking at `transposed`, so the caller must pass that
// layout. Rows left after the last full group of four are summed one at a time.
KELM_WITH_AVX2_COPY KELM_UNCHECKED_LOOP
void dense_rows_loop(const DenseRows& d, const float* in, ItemRange rows, float* out) {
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

// With an AVX2 copy: 480 heads over 600 positions took 7.7 ms on one Zen 3
// core in the plain x86-64 build, 4.5 ms in AVX2.
KELM_WITH_AVX2_COPY KELM_UNCHECKED_LOOP
void attend_one_query_loop(const float* query, const float* keys, const float* values,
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
    // Subtracting the largest score makes the largest exponent 0, so exp cannot overflow and the
    // total is at least 1. Scores of 1000 and 999 become 1 and 0.368, giving weights of about 0.73
    // and 0.27.
    scores[s] = std::exp(scores[s] - top);
    total += scores[s];
  }
  // The output is cleared first because the values are accumulated into it; with no positions it
  // stays zero and nothing is divided.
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

}  // namespace

void dense_rows(const DenseRows& d, const float* in, ItemRange rows, float* out) {
  const int64_t count = rows.end - rows.begin;
  check_floats(d.weight + rows.begin * d.cols, count * d.cols);
  check_floats(in, d.cols);
  check_floats(d.bias + rows.begin, count);
  // `out` points at row 0 of the whole output, not at this share's first row, so threads pass the
  // same pointer with different ranges.
  check_floats(out + rows.begin, count);
  dense_rows_loop(d, in, rows, out);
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
  // The variance divides by the full width, and eps is added inside the root so that a row of
  // equal values does not divide by zero.
  const float inverse_deviation = 1.0f / std::sqrt(squares / static_cast<float>(width) + norm.eps);
#pragma omp simd
  for (int64_t j = 0; j < width; ++j) {
    out[j] = (x[j] - mean) * inverse_deviation * norm.weight[j] + norm.bias[j];
  }
}

namespace {

// Values GELU takes per call of the vector code; a shorter run is padded to
// it, so every value goes through the same code wherever its run starts.
constexpr int64_t GELU_VECTOR = 16;

void gelu_sixteen_plain(float* values) {
  for (int64_t i = 0; i < GELU_VECTOR; ++i) {
    const float v = values[i];
    values[i] = 0.5f * v * (1.0f + Sleef_tanhf_u10(GELU_BETA * (v + GELU_KAPPA * v * v * v)));
  }
}

using GeluSixteen = void (*)(float* values);

bool use_avx512() {
#ifdef KELM_HAS_AVX512_STEP
  // The macro only says that the kernel was built; the CPU must be asked too, or an unsupported
  // instruction would end the process. The static keeps the answer after the first call.
  static const bool usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
  return usable;
#else
  return false;
#endif
}

bool use_avx2() {
#ifdef KELM_HAS_AVX2_STEP
  static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return usable;
#else
  return false;
#endif
}

// The scalar tanh made the GELU 5 % of a batched step of eight rows on an
// AVX2-only core.
GeluSixteen chosen_gelu() {
#ifdef KELM_HAS_AVX512_STEP
  if (use_avx512()) return gelu_sixteen_avx512;
#endif
#ifdef KELM_HAS_AVX2_STEP
  if (use_avx2()) return gelu_sixteen_avx2;
#endif
  return gelu_sixteen_plain;
}

}  // namespace

void gelu_tanh_values(float* values, int64_t count) {
  check_floats(values, count);
  const GeluSixteen gelu = chosen_gelu();
  int64_t i = 0;
  for (; i + GELU_VECTOR <= count; i += GELU_VECTOR) gelu(values + i);
  if (i < count) {
    // For 20 values, one call takes 16 and the last 4 go through a buffer with 12 zeros behind
    // them. Only those 4 are copied back, so nothing past `count` is read or written.
    float padded[GELU_VECTOR] = {};
    std::memcpy(padded, values + i, static_cast<size_t>(count - i) * sizeof(float));
    gelu(padded);
    std::memcpy(values + i, padded, static_cast<size_t>(count - i) * sizeof(float));
  }
}

void attend_one_query(const float* query, const float* keys, const float* values,
                      int64_t positions, float* scores, float* out) {
  check_floats(query, HEAD_WIDTH);
  check_floats(keys, positions * HEAD_WIDTH);
  check_floats(values, positions * HEAD_WIDTH);
  check_floats(scores, positions);
  check_floats(out, HEAD_WIDTH);
#ifdef KELM_HAS_AVX512_STEP
  if (use_avx512()) return attend_one_query_avx512(query, keys, values, positions, scores, out);
#endif
  attend_one_query_loop(query, keys, values, positions, scores, out);
}

}  // namespace kelm_gpt
