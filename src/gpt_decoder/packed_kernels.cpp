#include "gpt_decoder/packed_kernels.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELM_HAS_AVX2_KERNELS 1
#endif

namespace kelm_gpt {

namespace {

float plain_f16_row(const uint8_t* row, const float* in, int64_t cols) {
  float sum = 0.0f;
  for (int64_t j = 0; j < cols; ++j) {
    uint16_t bits;
    std::memcpy(&bits, row + 2 * j, sizeof bits);
    sum += half_to_float(bits) * in[j];
  }
  return sum;
}

float plain_q8_row(const uint8_t* row, const float* in, int64_t cols) {
  float sum = 0.0f;
  for (int64_t b = 0; b < cols / Q8_BLOCK; ++b) {
    const uint8_t* block = row + b * Q8_BLOCK_BYTES;
    const int8_t* values = q8_block_values(block);
    const float* x = in + b * Q8_BLOCK;
    float dot = 0.0f;
    for (int64_t j = 0; j < Q8_BLOCK; ++j) dot += static_cast<float>(values[j]) * x[j];
    sum += q8_block_scale(block) * dot;
  }
  return sum;
}

#ifdef KELM_HAS_AVX2_KERNELS

#define KELM_AVX2 __attribute__((target("avx2,fma,f16c")))

KELM_AVX2 float horizontal_sum(__m256 v) {
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 twos = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
  return _mm_cvtss_f32(_mm_add_ss(twos, _mm_shuffle_ps(twos, twos, 1)));
}

// Four independent sums of eight lanes; the tail past a multiple of 32 in plain code.
KELM_AVX2 float simd_f16_row(const uint8_t* row, const float* in, int64_t cols) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  int64_t j = 0;
  for (; j + 32 <= cols; j += 32) {
    for (int k = 0; k < 4; ++k) {
      const __m256 w = _mm256_cvtph_ps(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * (j + 8 * k))));
      acc[k] = _mm256_fmadd_ps(w, _mm256_loadu_ps(in + j + 8 * k), acc[k]);
    }
  }
  const __m256 total = _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
  return horizontal_sum(total) + plain_f16_row(row + 2 * j, in + j, cols - j);
}

KELM_AVX2 __m256 eight_values(__m128i bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

// One block's 32 products in eight lanes.
KELM_AVX2 __m256 block_products(const uint8_t* block, const float* x) {
  const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8_block_values(block)));
  const __m128i low = _mm256_castsi256_si128(q);
  const __m128i high = _mm256_extracti128_si256(q, 1);
  __m256 dot = _mm256_mul_ps(eight_values(low), _mm256_loadu_ps(x));
  dot = _mm256_fmadd_ps(eight_values(_mm_srli_si128(low, 8)), _mm256_loadu_ps(x + 8), dot);
  dot = _mm256_fmadd_ps(eight_values(high), _mm256_loadu_ps(x + 16), dot);
  return _mm256_fmadd_ps(eight_values(_mm_srli_si128(high, 8)), _mm256_loadu_ps(x + 24), dot);
}

// Even and odd blocks into two sums, so that consecutive blocks do not wait on each other.
KELM_AVX2 float simd_q8_row(const uint8_t* row, const float* in, int64_t cols) {
  __m256 even = _mm256_setzero_ps();
  __m256 odd = _mm256_setzero_ps();
  const int64_t blocks = cols / Q8_BLOCK;
  int64_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const uint8_t* first = row + b * Q8_BLOCK_BYTES;
    const uint8_t* second = first + Q8_BLOCK_BYTES;
    even = _mm256_fmadd_ps(_mm256_set1_ps(q8_block_scale(first)),
                           block_products(first, in + b * Q8_BLOCK), even);
    odd = _mm256_fmadd_ps(_mm256_set1_ps(q8_block_scale(second)),
                          block_products(second, in + (b + 1) * Q8_BLOCK), odd);
  }
  if (b < blocks) {
    const uint8_t* last = row + b * Q8_BLOCK_BYTES;
    even = _mm256_fmadd_ps(_mm256_set1_ps(q8_block_scale(last)),
                           block_products(last, in + b * Q8_BLOCK), even);
  }
  return horizontal_sum(_mm256_add_ps(even, odd));
}

bool cpu_has_simd_kernels() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c");
}

#endif  // KELM_HAS_AVX2_KERNELS

using RowProduct = float (*)(const uint8_t* row, const float* in, int64_t cols);

RowProduct row_product(WeightType type, RowKernel kernel) {
#ifdef KELM_HAS_AVX2_KERNELS
  if (kernel == RowKernel::kAuto && packed_rows_use_simd()) {
    return type == WeightType::kQ8 ? simd_q8_row : simd_f16_row;
  }
#endif
  (void)kernel;
  return type == WeightType::kQ8 ? plain_q8_row : plain_f16_row;
}

}  // namespace

bool packed_rows_use_simd() {
#ifdef KELM_HAS_AVX2_KERNELS
  static const bool supported = cpu_has_simd_kernels();
  return supported;
#else
  return false;
#endif
}

PackedRows packed_rows_of(const PackedMatrix& weight, const float* bias) {
  return {weight.type, weight.data(), bias, weight.rows, weight.cols, weight.row_bytes()};
}

void packed_rows(const PackedRows& p, const float* in, ItemRange rows, float* out,
                 RowKernel kernel) {
  const RowProduct product = row_product(p.type, kernel);
  for (int64_t r = rows.begin; r < rows.end; ++r) {
    out[r] = p.bias[r] + product(p.weight + r * p.row_bytes, in, p.cols);
  }
}

}  // namespace kelm_gpt
