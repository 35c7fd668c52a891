// Built with -ffp-contract=off (see CMakeLists.txt): a multiply and an add
// must stay two roundings in every path, or the paths would differ in bits.
// Also without GCC 12's uninitialised-use warnings, which its own AVX-512
// headers set off (they fill unused result bits with "undefined" values).
#include "gpt_decoder/integer_dot.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define KELM_HAS_X86_KERNELS 1
// AVX-VNNI (the VEX form of the 16-bit dot product) needs GCC 11 or clang 12.
#if (defined(__clang__) && __clang_major__ >= 12) || (!defined(__clang__) && __GNUC__ >= 11)
#define KELM_HAS_AVX_VNNI 1
#endif
#endif

namespace kelm_gpt {

namespace {

// Sums of four products in a block: eight lanes.
constexpr int64_t LANES = 8;
constexpr int64_t HALF_BLOCK = Q8_BLOCK / 2;
// Adds 1.5 * 2^23 and takes it away again: rounds a float below 2^22 in
// magnitude to the nearest integer, ties to even, in plain vectorisable code.
constexpr float ROUNDING_SHIFT = 12582912.0f;

// The 16 float sums (even blocks in 0..7, odd in 8..15) added in the fixed
// order every path uses: even + odd, then halves of eight, four, two.
float add_up_lanes(const float* even, const float* odd) {
  float v[LANES];
  for (int64_t l = 0; l < LANES; ++l) v[l] = even[l] + odd[l];
  float u[4];
  for (int l = 0; l < 4; ++l) u[l] = v[l] + v[l + 4];
  return (u[0] + u[2]) + (u[1] + u[3]);
}

int32_t plain_weight(WeightType type, const uint8_t* block, int64_t j) {
  return type == WeightType::kQ4 ? q4_block_value(block, j) : q8_block_values(block)[j];
}

template <WeightType T>
float plain_dot_one(const uint8_t* row, QuantisedRow in, int64_t blocks) {
  float sums[2][LANES] = {};
  for (int64_t b = 0; b < blocks; ++b) {
    const uint8_t* block = row + b * block_bytes(T);
    const int16_t* x = in.values + b * Q8_BLOCK;
    const float scale = q8_block_scale(block) * in.scales[b];
    for (int64_t l = 0; l < LANES; ++l) {
      int32_t lane = 0;
      for (const int64_t k : {2 * l, 2 * l + 1, 2 * l + HALF_BLOCK, 2 * l + HALF_BLOCK + 1}) {
        lane += plain_weight(T, block, k) * int32_t{x[k]};
      }
      const float product = static_cast<float>(lane) * scale;
      sums[b % 2][l] += product;
    }
  }
  return add_up_lanes(sums[0], sums[1]);
}

template <WeightType T, int N>
void plain_dots(const uint8_t* row, const QuantisedRow* in, int64_t blocks, float* out) {
  for (int n = 0; n < N; ++n) out[n] = plain_dot_one<T>(row, in[n], blocks);
}

#ifdef KELM_HAS_X86_KERNELS

#define KELM_AVX2 __attribute__((target("avx2")))
#define KELM_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")))

KELM_AVX2 float add_up_vectors(__m256 even, __m256 odd) {
  alignas(32) float e[LANES];
  alignas(32) float o[LANES];
  _mm256_store_ps(e, even);
  _mm256_store_ps(o, odd);
  return add_up_lanes(e, o);
}

// A block's 32 weights as signed bytes, in order.
template <WeightType T>
KELM_AVX2 __m256i load_weights(const uint8_t* block);

template <>
KELM_AVX2 __m256i load_weights<WeightType::kQ8>(const uint8_t* block) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8_block_values(block)));
}

// Low codes are elements 0..15, high codes 16..31: one shift puts them in order.
template <>
KELM_AVX2 __m256i load_weights<WeightType::kQ4>(const uint8_t* block) {
  const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q4_block_codes(block)));
  const __m256i both = _mm256_set_m128i(_mm_srli_epi16(codes, 4), codes);
  const __m256i nibbles = _mm256_and_si256(both, _mm256_set1_epi8(0x0F));
  return _mm256_sub_epi8(nibbles, _mm256_set1_epi8(Q4_ZERO_CODE));
}

// 16 inputs of block b's half `half` (0 or 1).
KELM_AVX2 __m256i load_inputs(QuantisedRow in, int64_t b, int half) {
  return _mm256_loadu_si256(
      reinterpret_cast<const __m256i*>(in.values + b * Q8_BLOCK + half * HALF_BLOCK));
}

// Weights `half` of a block widened to 16 bits.
KELM_AVX2 __m256i widened(__m256i w, int half) {
  return _mm256_cvtepi8_epi16(half == 0 ? _mm256_castsi256_si128(w) : _mm256_extracti128_si256(w, 1));
}

// The eight lane sums of one block: the pair sums of each half, added.
KELM_AVX2 __m256i lanes_avx2(__m256i w, QuantisedRow in, int64_t b) {
  return _mm256_add_epi32(_mm256_madd_epi16(widened(w, 0), load_inputs(in, b, 0)),
                          _mm256_madd_epi16(widened(w, 1), load_inputs(in, b, 1)));
}

#ifdef KELM_HAS_AVX_VNNI
#define KELM_AVX_VNNI __attribute__((target("avx2,avxvnni")))
KELM_AVX_VNNI __m256i lanes_avx_vnni(__m256i w, QuantisedRow in, int64_t b) {
  const __m256i low = _mm256_dpwssd_avx_epi32(_mm256_setzero_si256(), widened(w, 0), load_inputs(in, b, 0));
  return _mm256_dpwssd_avx_epi32(low, widened(w, 1), load_inputs(in, b, 1));
}
#endif

// Scaled lane sums added to `sums`: a multiply, then an add, in every path.
KELM_AVX2 __m256 add_scaled(__m256 sums, __m256i lanes, float scale) {
  return _mm256_add_ps(sums, _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), _mm256_set1_ps(scale)));
}

// Even and odd blocks into their own sums, as in the plain code; each block's
// weights are loaded once for all N inputs.
#define KELM_DEFINE_YMM_DOTS(NAME, TARGET, LANES_OF)                                        \
  template <WeightType T, int N>                                                           \
  TARGET void NAME(const uint8_t* row, const QuantisedRow* in, int64_t blocks, float* out) { \
    __m256 even[N], odd[N];                                                                \
    for (int n = 0; n < N; ++n) even[n] = odd[n] = _mm256_setzero_ps();                    \
    int64_t b = 0;                                                                         \
    for (; b + 2 <= blocks; b += 2) {                                                      \
      const uint8_t* first = row + b * block_bytes(T);                                     \
      const uint8_t* second = first + block_bytes(T);                                      \
      const __m256i w0 = load_weights<T>(first);                                           \
      const __m256i w1 = load_weights<T>(second);                                          \
      for (int n = 0; n < N; ++n) {                                                        \
        even[n] = add_scaled(even[n], LANES_OF(w0, in[n], b), q8_block_scale(first) * in[n].scales[b]); \
        odd[n] = add_scaled(odd[n], LANES_OF(w1, in[n], b + 1),                            \
                            q8_block_scale(second) * in[n].scales[b + 1]);                 \
      }                                                                                    \
    }                                                                                      \
    if (b < blocks) {                                                                      \
      const uint8_t* last = row + b * block_bytes(T);                                      \
      const __m256i w = load_weights<T>(last);                                             \
      for (int n = 0; n < N; ++n) {                                                        \
        even[n] = add_scaled(even[n], LANES_OF(w, in[n], b), q8_block_scale(last) * in[n].scales[b]); \
      }                                                                                    \
    }                                                                                      \
    for (int n = 0; n < N; ++n) out[n] = add_up_vectors(even[n], odd[n]);                  \
  }

KELM_DEFINE_YMM_DOTS(avx2_dots, KELM_AVX2, lanes_avx2)
#ifdef KELM_HAS_AVX_VNNI
KELM_DEFINE_YMM_DOTS(avx_vnni_dots, KELM_AVX_VNNI, lanes_avx_vnni)
#endif

// The weights of blocks b and b + 1 as 16-bit values, made once for all inputs.
template <WeightType T>
struct PairWeights;

// q8: each block's 32 values in one vector, in order.
template <>
struct PairWeights<WeightType::kQ8> {
  __m512i first, second;
  KELM_AVX512 explicit PairWeights(const uint8_t* block) {
    first = _mm512_cvtepi8_epi16(load_weights<WeightType::kQ8>(block));
    second = _mm512_cvtepi8_epi16(load_weights<WeightType::kQ8>(block + Q8_BLOCK_BYTES));
  }
  // Each block's 16 pair sums in one vector, whose halves (pairs of the
  // block's first and second half) the shuffles add: block b's eight lane
  // sums in the low, block b + 1's in the high half.
  KELM_AVX512 __m512i lanes(QuantisedRow in, int64_t b) const {
    const __m512i p0 = _mm512_dpwssd_epi32(_mm512_setzero_si512(), first,
                                           _mm512_loadu_si512(in.values + b * Q8_BLOCK));
    const __m512i p1 = _mm512_dpwssd_epi32(_mm512_setzero_si512(), second,
                                           _mm512_loadu_si512(in.values + (b + 1) * Q8_BLOCK));
    return _mm512_add_epi32(_mm512_shuffle_i32x4(p0, p1, _MM_SHUFFLE(1, 0, 1, 0)),
                            _mm512_shuffle_i32x4(p0, p1, _MM_SHUFFLE(3, 2, 3, 2)));
  }
};

// q4: both blocks' codes widened to 16 bits at once; the low codes are the
// blocks' first halves, the high codes their second halves.
template <>
struct PairWeights<WeightType::kQ4> {
  __m512i first_halves, second_halves;
  KELM_AVX512 explicit PairWeights(const uint8_t* block) {
    const __m256i codes = _mm256_set_m128i(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(q4_block_codes(block + Q4_BLOCK_BYTES))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(q4_block_codes(block))));
    const __m512i wide = _mm512_cvtepu8_epi16(codes);
    const __m512i zero_code = _mm512_set1_epi16(Q4_ZERO_CODE);
    first_halves = _mm512_sub_epi16(_mm512_and_si512(wide, _mm512_set1_epi16(0x0F)), zero_code);
    second_halves = _mm512_sub_epi16(_mm512_srli_epi16(wide, 4), zero_code);
  }
  // The inputs' halves arranged as the weights are; then both multiply-adds
  // go into the same lanes: block b's eight in the low, b + 1's in the high half.
  KELM_AVX512 __m512i lanes(QuantisedRow in, int64_t b) const {
    const __m512i x0 = _mm512_loadu_si512(in.values + b * Q8_BLOCK);
    const __m512i x1 = _mm512_loadu_si512(in.values + (b + 1) * Q8_BLOCK);
    const __m512i firsts = _mm512_dpwssd_epi32(_mm512_setzero_si512(), first_halves,
                                               _mm512_shuffle_i64x2(x0, x1, _MM_SHUFFLE(1, 0, 1, 0)));
    return _mm512_dpwssd_epi32(firsts, second_halves, _mm512_shuffle_i64x2(x0, x1, _MM_SHUFFLE(3, 2, 3, 2)));
  }
};

// Two blocks per pass, the even block's lane sums in the low and the odd
// one's in the high half of each input's sums.
template <WeightType T, int N>
KELM_AVX512 void avx512_vnni_dots(const uint8_t* row, const QuantisedRow* in, int64_t blocks,
                                  float* out) {
  __m512 sums[N];
  for (int n = 0; n < N; ++n) sums[n] = _mm512_setzero_ps();
  int64_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const uint8_t* first = row + b * block_bytes(T);
    const uint8_t* second = first + block_bytes(T);
    const PairWeights<T> weights(first);
    for (int n = 0; n < N; ++n) {
      const __m512 scales = _mm512_insertf32x8(
          _mm512_zextps256_ps512(_mm256_set1_ps(q8_block_scale(first) * in[n].scales[b])),
          _mm256_set1_ps(q8_block_scale(second) * in[n].scales[b + 1]), 1);
      sums[n] = _mm512_add_ps(sums[n], _mm512_mul_ps(_mm512_cvtepi32_ps(weights.lanes(in[n], b)), scales));
    }
  }
  const uint8_t* last = row + b * block_bytes(T);
  for (int n = 0; n < N; ++n) {
    __m256 even = _mm512_castps512_ps256(sums[n]);
    const __m256 odd = _mm512_extractf32x8_ps(sums[n], 1);
    if (b < blocks) {
      even = add_scaled(even, lanes_avx2(load_weights<T>(last), in[n], b),
                        q8_block_scale(last) * in[n].scales[b]);
    }
    out[n] = add_up_vectors(even, odd);
  }
}

#undef KELM_DEFINE_YMM_DOTS

#ifdef KELM_HAS_AVX_VNNI
// CPUID leaf 7, subleaf 1, EAX bit 4 (not every compiler's
// __builtin_cpu_supports knows "avxvnni").
bool cpu_has_avx_vnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  constexpr unsigned AVX_VNNI_BIT = 1u << 4;
  return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & AVX_VNNI_BIT) != 0;
}
#endif

bool cpu_runs(RowKernel kernel) {
  switch (kernel) {
    case RowKernel::kAvx2:
      return __builtin_cpu_supports("avx2");
    case RowKernel::kAvxVnni:
#ifdef KELM_HAS_AVX_VNNI
      return __builtin_cpu_supports("avx2") && cpu_has_avx_vnni();
#else
      return false;
#endif
    case RowKernel::kAvx512Vnni:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
    default:
      return true;
  }
}

#else

bool cpu_runs(RowKernel kernel) { return kernel == RowKernel::kPlain || kernel == RowKernel::kAuto; }

#endif  // KELM_HAS_X86_KERNELS

template <WeightType T, int N>
IntegerRowDots dots_of(RowKernel kernel) {
#ifdef KELM_HAS_X86_KERNELS
  switch (kernel) {
    case RowKernel::kAvx2: return avx2_dots<T, N>;
#ifdef KELM_HAS_AVX_VNNI
    case RowKernel::kAvxVnni: return avx_vnni_dots<T, N>;
#endif
    case RowKernel::kAvx512Vnni: return avx512_vnni_dots<T, N>;
    default: break;
  }
#endif
  (void)kernel;
  return plain_dots<T, N>;
}

template <WeightType T>
IntegerRowDots dots_for_inputs(RowKernel kernel, int inputs) {
  return inputs == ROW_DOT_TILE ? dots_of<T, ROW_DOT_TILE>(kernel) : dots_of<T, 1>(kernel);
}

}  // namespace

bool row_kernel_available(RowKernel kernel) { return cpu_runs(kernel); }

RowKernel auto_row_kernel() {
  static const RowKernel chosen = [] {
    for (const RowKernel k : {RowKernel::kAvx512Vnni, RowKernel::kAvxVnni, RowKernel::kAvx2}) {
      if (cpu_runs(k)) return k;
    }
    return RowKernel::kPlain;
  }();
  return chosen;
}

const char* row_kernel_name(RowKernel kernel) {
  switch (kernel) {
    case RowKernel::kPlain: return "plain";
    case RowKernel::kAvx2: return "avx2";
    case RowKernel::kAvxVnni: return "avx-vnni";
    case RowKernel::kAvx512Vnni: return "avx512-vnni";
    default: return "auto";
  }
}

void quantise_input_row(const float* in, int64_t cols, int16_t* values, float* scales) {
  for (int64_t b = 0; b < cols / Q8_BLOCK; ++b) {
    const float* x = in + b * Q8_BLOCK;
    float largest = 0.0f;
    for (int64_t j = 0; j < Q8_BLOCK; ++j) largest = std::max(largest, std::fabs(x[j]));
    scales[b] = largest / INPUT_LIMIT;
    const float inverse = largest > 0.0f ? INPUT_LIMIT / largest : 0.0f;
    for (int64_t j = 0; j < Q8_BLOCK; ++j) {
      const float q =
          std::clamp((x[j] * inverse + ROUNDING_SHIFT) - ROUNDING_SHIFT, -INPUT_LIMIT, INPUT_LIMIT);
      values[b * Q8_BLOCK + j] = static_cast<int16_t>(q);
    }
  }
}

IntegerRowDots integer_row_dots(WeightType type, RowKernel kernel, int inputs) {
  const RowKernel chosen = kernel == RowKernel::kAuto ? auto_row_kernel() : kernel;
  const RowKernel runnable = cpu_runs(chosen) ? chosen : RowKernel::kPlain;
  return type == WeightType::kQ4 ? dots_for_inputs<WeightType::kQ4>(runnable, inputs)
                                 : dots_for_inputs<WeightType::kQ8>(runnable, inputs);
}

}  // namespace kelm_gpt
