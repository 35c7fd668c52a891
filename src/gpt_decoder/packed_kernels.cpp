#include "gpt_decoder/packed_kernels.h"

#include <algorithm>
#include <cstring>

#include "matrix/prefetch.h"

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

// Elements of a float16 row converted per pass: two vectors of eight.
constexpr int64_t F16_PASS = 16;

// out[n] = row . in[n] for N inputs: each pass converts 16 weights once and
// adds them times each input into two independent sums of eight lanes; the
// tail past a multiple of 16 in plain code. The sums of one input are the
// same whatever N is.
template <int N>
KELM_AVX2 void simd_f16_rows(const uint8_t* row, const float* const* in, int64_t cols, float* out) {
  __m256 low[N], high[N];
  for (int n = 0; n < N; ++n) low[n] = high[n] = _mm256_setzero_ps();
  int64_t j = 0;
  for (; j + F16_PASS <= cols; j += F16_PASS) {
    const __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * j)));
    const __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * j + 16)));
    for (int n = 0; n < N; ++n) {
      low[n] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(in[n] + j), low[n]);
      high[n] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(in[n] + j + 8), high[n]);
    }
  }
  for (int n = 0; n < N; ++n) {
    out[n] = horizontal_sum(_mm256_add_ps(low[n], high[n])) + plain_f16_row(row + 2 * j, in[n] + j, cols - j);
  }
}

#define KELM_AVX512_F16 __attribute__((target("avx2,fma,f16c,avx512f")))

// Vectors of 16 each input's sums are spread over: a multiply-add waits for
// the last one into the same sum, so a single sum would leave the core idle.
constexpr int F16_SUMS = 4;

// Sixteen float16 weights of a row from element j on, as floats.
KELM_AVX512_F16 __m512 f16_weights(const uint8_t* row, int64_t j) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 2 * j)));
}

// out[n] = row . in[n] for N inputs: each pass converts 64 weights once and
// adds them times each input into F16_SUMS sums of 16 lanes, the rest in
// passes of 16 into the first sum and past that in plain code. The sums of
// one input are the same whatever N is.
template <int N>
KELM_AVX512_F16 void avx512_f16_rows(const uint8_t* row, const float* const* in, int64_t cols, float* out) {
  __m512 sums[N][F16_SUMS];
  for (int n = 0; n < N; ++n) {
    for (int k = 0; k < F16_SUMS; ++k) sums[n][k] = _mm512_setzero_ps();
  }
  int64_t j = 0;
  for (; j + F16_SUMS * F16_PASS <= cols; j += F16_SUMS * F16_PASS) {
    kelm_matrix::prefetch_ahead(row + 2 * j, PACKED_PREFETCH_BYTES);
    kelm_matrix::prefetch_ahead(row + 2 * j + kelm_matrix::CACHE_LINE_BYTES, PACKED_PREFETCH_BYTES);
    __m512 w[F16_SUMS];
    for (int k = 0; k < F16_SUMS; ++k) w[k] = f16_weights(row, j + k * F16_PASS);
    for (int n = 0; n < N; ++n) {
      for (int k = 0; k < F16_SUMS; ++k) {
        sums[n][k] = _mm512_fmadd_ps(w[k], _mm512_loadu_ps(in[n] + j + k * F16_PASS), sums[n][k]);
      }
    }
  }
  for (; j + F16_PASS <= cols; j += F16_PASS) {
    const __m512 w = f16_weights(row, j);
    for (int n = 0; n < N; ++n) {
      sums[n][0] = _mm512_fmadd_ps(w, _mm512_loadu_ps(in[n] + j), sums[n][0]);
    }
  }
  for (int n = 0; n < N; ++n) {
    __m512 all = sums[n][0];
    for (int k = 1; k < F16_SUMS; ++k) all = _mm512_add_ps(all, sums[n][k]);
    out[n] = _mm512_reduce_add_ps(all) + plain_f16_row(row + 2 * j, in[n] + j, cols - j);
  }
}

bool cpu_has_avx512f() {
  static const bool supported = __builtin_cpu_supports("avx512f");
  return supported;
}

bool cpu_has_simd_kernels() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("f16c");
}

#endif  // KELM_HAS_AVX2_KERNELS

// out[n] = row . in[n] for the function's count of inputs (1 or ROW_DOT_TILE).
using F16RowProducts = void (*)(const uint8_t* row, const float* const* in, int64_t cols, float* out);

template <int N>
void plain_f16_rows(const uint8_t* row, const float* const* in, int64_t cols, float* out) {
  for (int n = 0; n < N; ++n) out[n] = plain_f16_row(row, in[n], cols);
}

template <int N>
F16RowProducts f16_row_products(RowKernel kernel) {
#ifdef KELM_HAS_AVX2_KERNELS
  const bool wide = kernel == RowKernel::kAuto || kernel == RowKernel::kAvx512Vnni;
  if (wide && packed_rows_use_simd() && cpu_has_avx512f()) return avx512_f16_rows<N>;
  if (kernel != RowKernel::kPlain && packed_rows_use_simd()) return simd_f16_rows<N>;
#endif
  (void)kernel;
  return plain_f16_rows<N>;
}

// Every weight row in `rows` against the inputs, ROW_DOT_TILE inputs at a
// time and the rest one by one; `dots(row, first, count, results)` computes
// one weight row with `count` inputs from input `first` on.
template <typename Dots>
void tiled_rows(const PackedRows& p, int64_t inputs, ItemRange rows, float* out, int64_t out_stride,
                const Dots& dots) {
  float results[ROW_DOT_TILE];
  for (int64_t r = rows.begin; r < rows.end; ++r) {
    const uint8_t* row = p.weight + r * p.row_bytes;
    for (int64_t first = 0; first < inputs; first += ROW_DOT_TILE) {
      const int count = static_cast<int>(std::min<int64_t>(ROW_DOT_TILE, inputs - first));
      dots(row, first, count, results);
      for (int n = 0; n < count; ++n) out[(first + n) * out_stride + r] = p.bias[r] + results[n];
    }
  }
}

// The integer products of every weight row in `rows`. A lone input (a step
// of one request) runs the whole range in one call. Otherwise, with a whole
// tile of inputs, ROWS_AT_ONCE rows at a time while there are as many left,
// then one by one (fewer inputs take the weight rows one by one: for a lone
// input four rows at once were faster in the cache but read memory at about
// half the rate); for each, ROW_DOT_TILE inputs at a time and the rest one by
// one.
void integer_product(const PackedRows& p, const ProductInput& in, ItemRange rows, float* out,
                     int64_t out_stride, RowKernel kernel) {
  const int64_t blocks = p.cols / Q8_BLOCK;
  if (in.count() == 1) {
    return integer_row_range_dots(p.type, kernel)(p.weight + rows.begin * p.row_bytes, p.row_bytes,
                                                  rows.end - rows.begin, in.quantised(0), blocks,
                                                  p.bias + rows.begin, out + rows.begin);
  }
  const IntegerRowGroupDots group_dots[] = {integer_row_group_dots(p.type, kernel, 1),
                                           integer_row_group_dots(p.type, kernel, ROW_DOT_TILE)};
  const IntegerRowDots row_dots[] = {integer_row_dots(p.type, kernel, 1),
                                     integer_row_dots(p.type, kernel, ROW_DOT_TILE)};
  float results[ROWS_AT_ONCE * ROW_DOT_TILE];
  QuantisedRow inputs[ROW_DOT_TILE];
  for (int64_t r = rows.begin; r < rows.end;) {
    const int64_t row_count = in.count() >= ROW_DOT_TILE && rows.end - r >= ROWS_AT_ONCE ? ROWS_AT_ONCE : 1;
    const uint8_t* row = p.weight + r * p.row_bytes;
    for (int64_t first = 0; first < in.count(); first += ROW_DOT_TILE) {
      const int count = static_cast<int>(std::min<int64_t>(ROW_DOT_TILE, in.count() - first));
      const bool whole_tile = count == ROW_DOT_TILE;
      const int width = whole_tile ? ROW_DOT_TILE : 1;
      for (int n = 0; n < count; ++n) inputs[n] = in.quantised(first + n);
      for (int n = 0; n < count; n += width) {
        if (row_count == ROWS_AT_ONCE) {
          group_dots[whole_tile](row, p.row_bytes, inputs + n, blocks, results);
        } else {
          row_dots[whole_tile](row, inputs + n, blocks, results);
        }
        for (int64_t k = 0; k < row_count; ++k) {
          for (int i = 0; i < width; ++i) {
            out[(first + n + i) * out_stride + r + k] = p.bias[r + k] + results[k * width + i];
          }
        }
      }
    }
    r += row_count;
  }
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
  scales_.resize(static_cast<size_t>(count * blocks()));
  arranged_.resize(static_cast<size_t>(count * arranged_room()));
  spread_scales_.resize(static_cast<size_t>(count * spread_room()));
  if (type == WeightType::kQ4) q4_offsets_.resize(static_cast<size_t>(count * offsets_room()));
}

void ProductInput::quantise(ItemRange inputs) {
  if (!is_block_type(type_)) return;
  for (int64_t i = inputs.begin; i < inputs.end; ++i) {
    int16_t* values = values_.data() + i * cols_;
    float* scales = scales_.data() + i * blocks();
    quantise_input_row(floats(i), cols_, values, scales);
    arrange_quantised_row(type_, values, scales, cols_, arranged_.data() + i * arranged_room(),
                          spread_scales_.data() + i * spread_room(), q4_offsets(i));
  }
}

void ProductInput::prepare(WeightType type, const float* rows, int64_t count, int64_t cols,
                           int64_t stride) {
  take(type, rows, count, cols, stride);
  quantise({0, count});
}

void packed_product(const PackedRows& p, const ProductInput& in, ItemRange rows, float* out,
                    int64_t out_stride, RowKernel kernel) {
  if (is_block_type(p.type)) return integer_product(p, in, rows, out, out_stride, kernel);
  const F16RowProducts one = f16_row_products<1>(kernel);
  const F16RowProducts tile = f16_row_products<ROW_DOT_TILE>(kernel);
  tiled_rows(p, in.count(), rows, out, out_stride,
             [&](const uint8_t* row, int64_t first, int count, float* results) {
               const float* inputs[ROW_DOT_TILE];
               for (int n = 0; n < count; ++n) inputs[n] = in.floats(first + n);
               if (count == ROW_DOT_TILE) return tile(row, inputs, p.cols, results);
               for (int n = 0; n < count; ++n) one(row, inputs + n, p.cols, results + n);
             });
}

}  // namespace kelm_gpt
