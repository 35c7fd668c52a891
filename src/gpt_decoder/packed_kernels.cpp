#include "gpt_decoder/packed_kernels.h"

#include <algorithm>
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

bool cpu_has_simd_kernels() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c");
}

#endif  // KELM_HAS_AVX2_KERNELS

using F16RowProduct = float (*)(const uint8_t* row, const float* in, int64_t cols);

F16RowProduct f16_row_product(RowKernel kernel) {
#ifdef KELM_HAS_AVX2_KERNELS
  if (kernel != RowKernel::kPlain && packed_rows_use_simd()) return simd_f16_row;
#endif
  (void)kernel;
  return plain_f16_row;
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

void ProductInput::take(WeightType type, const float* rows, int64_t count, int64_t cols,
                        int64_t stride) {
  type_ = type;
  floats_ = rows;
  count_ = count;
  cols_ = cols;
  stride_ = stride;
  if (!is_block_type(type)) return;
  values_.resize(static_cast<size_t>(count * cols));
  scales_.resize(static_cast<size_t>(count * (cols / Q8_BLOCK)));
}

void ProductInput::quantise(ItemRange inputs) {
  if (!is_block_type(type_)) return;
  for (int64_t i = inputs.begin; i < inputs.end; ++i) {
    quantise_input_row(floats(i), cols_, values_of(i), scales_of(i));
  }
}

void ProductInput::prepare(WeightType type, const float* rows, int64_t count, int64_t cols,
                           int64_t stride) {
  take(type, rows, count, cols, stride);
  quantise({0, count});
}

void packed_product(const PackedRows& p, const ProductInput& in, ItemRange rows, float* out,
                    int64_t out_stride, RowKernel kernel) {
  if (is_block_type(p.type)) {
    const IntegerRowDots one = integer_row_dots(p.type, kernel, 1);
    const IntegerRowDots tile = integer_row_dots(p.type, kernel, ROW_DOT_TILE);
    const int64_t blocks = p.cols / Q8_BLOCK;
    QuantisedRow inputs[ROW_DOT_TILE];
    float dots[ROW_DOT_TILE];
    for (int64_t r = rows.begin; r < rows.end; ++r) {
      const uint8_t* row = p.weight + r * p.row_bytes;
      for (int64_t first = 0; first < in.count(); first += ROW_DOT_TILE) {
        const int count = static_cast<int>(std::min<int64_t>(ROW_DOT_TILE, in.count() - first));
        for (int n = 0; n < count; ++n) inputs[n] = in.quantised(first + n);
        if (count == ROW_DOT_TILE) {
          tile(row, inputs, blocks, dots);
        } else {
          for (int n = 0; n < count; ++n) one(row, inputs + n, blocks, dots + n);
        }
        for (int n = 0; n < count; ++n) out[(first + n) * out_stride + r] = p.bias[r] + dots[n];
      }
    }
    return;
  }
  const F16RowProduct product = f16_row_product(kernel);
  for (int64_t r = rows.begin; r < rows.end; ++r) {
    const uint8_t* row = p.weight + r * p.row_bytes;
    for (int64_t i = 0; i < in.count(); ++i) {
      out[i * out_stride + r] = p.bias[r] + product(row, in.floats(i), p.cols);
    }
  }
}

}  // namespace kelm_gpt
