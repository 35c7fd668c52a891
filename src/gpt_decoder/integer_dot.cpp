// Built with -ffp-contract=off (see CMakeLists.txt): a multiply and an add
// must stay two roundings in every path, or the paths would differ in bits.
// Also without GCC 12's uninitialised-use warnings, which its own AVX-512
// headers set off (they fill unused result bits with "undefined" values).
#include "gpt_decoder/integer_dot.h"

#include <algorithm>
#include <cmath>

#include "matrix/prefetch.h"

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
static_assert(SPREAD_PER_PAIR == 2 * LANES && OFFSETS_PER_PAIR == 2 * LANES &&
              ARRANGED_PER_PAIR == 2 * Q8_BLOCK);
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

// One input row quantised block by block, inlined into each path's function
// and vectorised there. The largest magnitude and the rounding are exact in
// any order, so every path gives the same values and scales.
inline __attribute__((always_inline)) void quantise_blocks(const float* in, int64_t cols,
                                                           int16_t* values, float* scales) {
  for (int64_t b = 0; b < cols / Q8_BLOCK; ++b) {
    const float* x = in + b * Q8_BLOCK;
    float largest = 0.0f;
#pragma omp simd reduction(max : largest)
    for (int64_t j = 0; j < Q8_BLOCK; ++j) largest = std::max(largest, std::fabs(x[j]));
    scales[b] = largest / INPUT_LIMIT;
    const float inverse = largest > 0.0f ? INPUT_LIMIT / largest : 0.0f;
#pragma omp simd
    for (int64_t j = 0; j < Q8_BLOCK; ++j) {
      const float q =
          std::clamp((x[j] * inverse + ROUNDING_SHIFT) - ROUNDING_SHIFT, -INPUT_LIMIT, INPUT_LIMIT);
      values[b * Q8_BLOCK + j] = static_cast<int16_t>(q);
    }
  }
}

using QuantiseRow = void (*)(const float* in, int64_t cols, int16_t* values, float* scales);

void plain_quantise_row(const float* in, int64_t cols, int16_t* values, float* scales) {
  quantise_blocks(in, cols, values, scales);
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

KELM_AVX512 void avx512_quantise_row(const float* in, int64_t cols, int16_t* values, float* scales) {
  quantise_blocks(in, cols, values, scales);
}

// add_up_lanes in registers: the same additions in the same order.
KELM_AVX2 float add_up_vectors(__m256 even, __m256 odd) {
  const __m256 v = _mm256_add_ps(even, odd);
  const __m128 u = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 pairs = _mm_add_ps(u, _mm_movehl_ps(u, u));  // u0 + u2, u1 + u3
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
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

// A paired block's weights as two vectors of 16-bit words, its first and its
// second half, which 16-bit multiply-adds against the input's halves turn
// into the block's lane sums. q8 sign-extends its bytes as it loads them; q4
// keeps its codes as stored (0 to 15), and its lanes start from the input's
// q4 offsets, which take the codes' zero away exactly.
template <WeightType T>
struct BlockWeights;

template <>
struct BlockWeights<WeightType::kQ8> {
  __m256i first, second;
  KELM_AVX2 explicit BlockWeights(const uint8_t* block) {
    const auto* codes = reinterpret_cast<const __m128i*>(q8_block_values(block));
    first = _mm256_cvtepi8_epi16(_mm_loadu_si128(codes));
    second = _mm256_cvtepi8_epi16(_mm_loadu_si128(codes + 1));
  }
};

template <>
struct BlockWeights<WeightType::kQ4> {
  __m256i first, second;
  KELM_AVX2 explicit BlockWeights(const uint8_t* block) {
    const __m256i codes =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q4_block_codes(block))));
    first = _mm256_and_si256(codes, _mm256_set1_epi16(0x0F));
    second = _mm256_srli_epi16(codes, 4);
  }
};

// Where paired block b's lane sums start: its q4 offsets, or zero for q8.
template <WeightType T>
KELM_AVX2 __m256i lane_start(QuantisedRow in, int64_t b) {
  if constexpr (T == WeightType::kQ4) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.q4_offsets + b * LANES));
  } else {
    return _mm256_setzero_si256();
  }
}

template <WeightType T>
KELM_AVX2 __m256i block_lanes_avx2(const BlockWeights<T>& w, QuantisedRow in, int64_t b) {
  const __m256i products = _mm256_add_epi32(_mm256_madd_epi16(w.first, load_inputs(in, b, 0)),
                                            _mm256_madd_epi16(w.second, load_inputs(in, b, 1)));
  return T == WeightType::kQ4 ? _mm256_add_epi32(lane_start<T>(in, b), products) : products;
}

#ifdef KELM_HAS_AVX_VNNI
#define KELM_AVX_VNNI __attribute__((target("avx2,avxvnni")))
template <WeightType T>
KELM_AVX_VNNI __m256i block_lanes_avx_vnni(const BlockWeights<T>& w, QuantisedRow in, int64_t b) {
  const __m256i low = _mm256_dpwssd_avx_epi32(lane_start<T>(in, b), w.first, load_inputs(in, b, 0));
  return _mm256_dpwssd_avx_epi32(low, w.second, load_inputs(in, b, 1));
}
#endif

// Scaled lane sums added to `sums`: a multiply, then an add, in every path.
KELM_AVX2 __m256 add_scaled(__m256 sums, __m256i lanes, __m256 scales) {
  return _mm256_add_ps(sums, _mm256_mul_ps(_mm256_cvtepi32_ps(lanes), scales));
}

KELM_AVX2 __m256 add_scaled(__m256 sums, __m256i lanes, float scale) {
  return add_scaled(sums, lanes, _mm256_set1_ps(scale));
}

// Paired block b's weight scale times the input's, in every lane.
KELM_AVX2 __m256 block_scales(const uint8_t* block, QuantisedRow in, int64_t b) {
  return _mm256_mul_ps(_mm256_set1_ps(q8_block_scale(block)), _mm256_loadu_ps(in.spread_scales + b * LANES));
}

// Even and odd blocks into their own sums, as in the plain code; each block's
// weights are loaded once for all N inputs. A block without a partner takes
// its lanes from its weights as signed values and its scale as one product.
// (Asking for the weights ahead, as the AVX-512 code does, gained nothing on
// an AVX2-only core: a lone q8 step took the same at 1, 2 and 7 threads.)
#define KELM_DEFINE_YMM_DOTS(NAME, TARGET, LANES_OF)                                        \
  template <WeightType T, int N>                                                           \
  TARGET void NAME(const uint8_t* row, const QuantisedRow* in, int64_t blocks, float* out) { \
    __m256 even[N], odd[N];                                                                \
    for (int n = 0; n < N; ++n) even[n] = odd[n] = _mm256_setzero_ps();                    \
    int64_t b = 0;                                                                         \
    for (; b + 2 <= blocks; b += 2) {                                                      \
      const uint8_t* first = row + b * block_bytes(T);                                     \
      const uint8_t* second = first + block_bytes(T);                                      \
      const BlockWeights<T> w0(first), w1(second);                                         \
      for (int n = 0; n < N; ++n) {                                                        \
        even[n] = add_scaled(even[n], LANES_OF<T>(w0, in[n], b), block_scales(first, in[n], b)); \
        odd[n] = add_scaled(odd[n], LANES_OF<T>(w1, in[n], b + 1),                         \
                            block_scales(second, in[n], b + 1));                           \
      }                                                                                    \
    }                                                                                      \
    if (b < blocks) {                                                                      \
      const uint8_t* last = row + b * block_bytes(T);                                      \
      const __m256i w = load_weights<T>(last);                                             \
      for (int n = 0; n < N; ++n) {                                                        \
        even[n] = add_scaled(even[n], lanes_avx2(w, in[n], b), q8_block_scale(last) * in[n].scales[b]); \
      }                                                                                    \
    }                                                                                      \
    for (int n = 0; n < N; ++n) out[n] = add_up_vectors(even[n], odd[n]);                  \
  }

KELM_DEFINE_YMM_DOTS(avx2_dots, KELM_AVX2, block_lanes_avx2)
#ifdef KELM_HAS_AVX_VNNI
KELM_DEFINE_YMM_DOTS(avx_vnni_dots, KELM_AVX_VNNI, block_lanes_avx_vnni)
#endif

// Blocks b and b + 1 in one vector of 16 lanes: block b's eight lane sums in
// the low, b + 1's in the high half. Each lane sums two 16-bit multiply-adds
// of its four weights against the input's values arranged to match
// (QuantisedRow::arranged, once per product); the weights are arranged so
// once per pair of blocks.
template <WeightType T>
struct PairWeights;

// The 16-bit word positions of a pair's weights in a lane's two words: lane l
// of block b takes word l (elements 2l, 2l + 1) and word 8 + l (2l + 16,
// 2l + 17) of b's codes; the lanes of b + 1 the same words of the second
// load's upper half, where b + 1's codes lie.
struct PairWordOrder {
  alignas(64) int16_t words[32];
  constexpr PairWordOrder() : words() {
    constexpr int SECOND_LOAD = 32, SECOND_BLOCK = 16, HALF_BLOCK_WORDS = 8;
    for (int lane = 0; lane < 2 * LANES; ++lane) {
      const int first = lane < LANES ? lane : SECOND_LOAD + SECOND_BLOCK + lane - LANES;
      words[2 * lane] = static_cast<int16_t>(first);
      words[2 * lane + 1] = static_cast<int16_t>(first + HALF_BLOCK_WORDS);
    }
  }
};
constexpr PairWordOrder PAIR_WORD_ORDER;

// q8: the lanes' word pairs in place with one permute, then the even bytes
// (elements 2l and 2l + 16) and the odd ones (2l + 1, 2l + 17) sign-extended
// by shifts. The second load starts the scale's width later, so that its
// upper half holds b + 1's codes; neither reads past b + 1.
template <>
struct PairWeights<WeightType::kQ8> {
  __m512i first, second;
  KELM_AVX512 void load(const uint8_t* block) {
    const int8_t* codes = q8_block_values(block);
    const __m512i words = _mm512_permutex2var_epi16(
        _mm512_loadu_si512(codes), _mm512_load_si512(PAIR_WORD_ORDER.words),
        _mm512_loadu_si512(codes + Q8_BLOCK_BYTES - Q8_BLOCK));
    first = _mm512_srai_epi16(_mm512_slli_epi16(words, 8), 8);
    second = _mm512_srai_epi16(words, 8);
  }
};

// q4: both blocks' codes widened to 16 bits at once. A block's code byte j
// holds element j in its low and j + 16 in its high nibble, so the masked
// codes are [b first half | b + 1 first half] and the shifted ones the second
// halves, each lane's two words in place. The codes stay 0 to 15: the lanes
// start from the input's q4 offsets instead of zero.
template <>
struct PairWeights<WeightType::kQ4> {
  __m512i first, second;
  KELM_AVX512 void load(const uint8_t* block) {
    const __m512i codes = _mm512_cvtepu8_epi16(_mm256_loadu2_m128i(
        reinterpret_cast<const __m128i*>(q4_block_codes(block + Q4_BLOCK_BYTES)),
        reinterpret_cast<const __m128i*>(q4_block_codes(block))));
    first = _mm512_and_si512(codes, _mm512_set1_epi16(0x0F));
    second = _mm512_srli_epi16(codes, 4);
  }
};

// The 16 lane sums of a pair of blocks against one input's arranged values,
// for q4 starting from the input's offsets (`start`, unused for q8).
template <WeightType T>
KELM_AVX512 __m512i pair_lanes(const PairWeights<T>& w, __m512i x_first, __m512i x_second, __m512i start) {
  if constexpr (T == WeightType::kQ4) {
    return _mm512_dpwssd_epi32(_mm512_dpwssd_epi32(start, w.first, x_first), w.second, x_second);
  } else {
    return _mm512_dpwssd_epi32(_mm512_madd_epi16(w.first, x_first), w.second, x_second);
  }
}

// R weight rows (row_bytes apart) against N inputs, two blocks per pass: the
// even block's lane sums in the low and the odd one's in the high half of
// each (row, input) sum. Each input's values and spread scales are loaded once
// for all R rows, each pair's weights and weight scales once for all N
// inputs; a scale product is then one multiply. out[r * N + n].
template <WeightType T, int R, int N>
KELM_AVX512 void avx512_vnni_rows(const uint8_t* rows, int64_t row_bytes, const QuantisedRow* in,
                                  int64_t blocks, float* out) {
  __m512 sums[R][N];
  for (int r = 0; r < R; ++r) {
    for (int n = 0; n < N; ++n) sums[r][n] = _mm512_setzero_ps();
  }
  int64_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    PairWeights<T> w[R];
    __m512 weight_scales[R];
    for (int r = 0; r < R; ++r) {
      const uint8_t* pair_start = rows + r * row_bytes + b * block_bytes(T);
      kelm_matrix::prefetch_ahead(pair_start, PACKED_PREFETCH_BYTES);
      w[r].load(pair_start);
      weight_scales[r] = _mm512_insertf32x8(_mm512_set1_ps(q8_block_scale(pair_start)),
                                            _mm256_set1_ps(q8_block_scale(pair_start + block_bytes(T))), 1);
    }
    const int64_t pair = b / 2;
    for (int n = 0; n < N; ++n) {
      const int16_t* x = in[n].arranged + pair * ARRANGED_PER_PAIR;
      const __m512i x_first = _mm512_loadu_si512(x);
      const __m512i x_second = _mm512_loadu_si512(x + Q8_BLOCK);
      const __m512i start = T == WeightType::kQ4
                                ? _mm512_loadu_si512(in[n].q4_offsets + pair * OFFSETS_PER_PAIR)
                                : _mm512_setzero_si512();
      const __m512 spread = _mm512_loadu_ps(in[n].spread_scales + pair * SPREAD_PER_PAIR);
      for (int r = 0; r < R; ++r) {
        const __m512i lanes = pair_lanes<T>(w[r], x_first, x_second, start);
        const __m512 scales = _mm512_mul_ps(weight_scales[r], spread);
        sums[r][n] = _mm512_add_ps(sums[r][n], _mm512_mul_ps(_mm512_cvtepi32_ps(lanes), scales));
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    const uint8_t* last = rows + r * row_bytes + b * block_bytes(T);
    for (int n = 0; n < N; ++n) {
      __m256 even = _mm512_castps512_ps256(sums[r][n]);
      const __m256 odd = _mm512_extractf32x8_ps(sums[r][n], 1);
      if (b < blocks) {
        even = add_scaled(even, lanes_avx2(load_weights<T>(last), in[n], b),
                          q8_block_scale(last) * in[n].scales[b]);
      }
      out[r * N + n] = add_up_vectors(even, odd);
    }
  }
}

// One weight row.
template <WeightType T, int N>
KELM_AVX512 void avx512_vnni_dots(const uint8_t* row, const QuantisedRow* in, int64_t blocks,
                                  float* out) {
  avx512_vnni_rows<T, 1, N>(row, 0, in, blocks, out);
}

#undef KELM_DEFINE_YMM_DOTS

#ifdef KELM_HAS_AVX_VNNI
// CPUID leaf 7, subleaf 1, EAX bit 4 (not every compiler's
// __builtin_cpu_supports knows "avxvnni").
// Asked once: the instruction is slow, and in a virtual machine it traps to the
// host (about 20 us each here), while the kernel is looked up for every product.
bool cpu_has_avx_vnni() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    constexpr unsigned AVX_VNNI_BIT = 1u << 4;
    return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) && (eax & AVX_VNNI_BIT) != 0;
  }();
  return has;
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

// The row-group function of a kernel that has no own one: each row alone.
template <int N, IntegerRowDots DOTS>
void each_row(const uint8_t* rows, int64_t row_bytes, const QuantisedRow* in, int64_t blocks, float* out) {
  for (int r = 0; r < ROWS_AT_ONCE; ++r) DOTS(rows + r * row_bytes, in, blocks, out + r * N);
}

// Each of `count` weight rows against one input, with the bias added.
template <IntegerRowDots DOTS>
void row_range(const uint8_t* rows, int64_t row_bytes, int64_t count, QuantisedRow in, int64_t blocks,
               const float* bias, float* out) {
  for (int64_t r = 0; r < count; ++r) {
    float result;
    DOTS(rows + r * row_bytes, &in, blocks, &result);
    out[r] = bias[r] + result;
  }
}

template <WeightType T>
IntegerRowRangeDots row_range_of(RowKernel kernel) {
#ifdef KELM_HAS_X86_KERNELS
  switch (kernel) {
    case RowKernel::kAvx2: return row_range<avx2_dots<T, 1>>;
#ifdef KELM_HAS_AVX_VNNI
    case RowKernel::kAvxVnni: return row_range<avx_vnni_dots<T, 1>>;
#endif
    case RowKernel::kAvx512Vnni: return row_range<avx512_vnni_dots<T, 1>>;
    default: break;
  }
#endif
  (void)kernel;
  return row_range<plain_dots<T, 1>>;
}

template <WeightType T, int N>
IntegerRowGroupDots group_dots_of(RowKernel kernel) {
#ifdef KELM_HAS_X86_KERNELS
  switch (kernel) {
    case RowKernel::kAvx2: return each_row<N, avx2_dots<T, N>>;
#ifdef KELM_HAS_AVX_VNNI
    case RowKernel::kAvxVnni: return each_row<N, avx_vnni_dots<T, N>>;
#endif
    case RowKernel::kAvx512Vnni: return avx512_vnni_rows<T, ROWS_AT_ONCE, N>;
    default: break;
  }
#endif
  (void)kernel;
  return each_row<N, plain_dots<T, N>>;
}

template <WeightType T>
IntegerRowGroupDots group_dots_for_inputs(RowKernel kernel, int inputs) {
  return inputs == ROW_DOT_TILE ? group_dots_of<T, ROW_DOT_TILE>(kernel) : group_dots_of<T, 1>(kernel);
}

RowKernel runnable_kernel(RowKernel kernel) {
  const RowKernel chosen = kernel == RowKernel::kAuto ? auto_row_kernel() : kernel;
  return cpu_runs(chosen) ? chosen : RowKernel::kPlain;
}

QuantiseRow quantise_row_of(RowKernel runnable) {
#ifdef KELM_HAS_X86_KERNELS
  if (runnable == RowKernel::kAvx512Vnni) return avx512_quantise_row;
#endif
  return plain_quantise_row;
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

void quantise_input_row(const float* in, int64_t cols, int16_t* values, float* scales,
                        RowKernel kernel) {
  quantise_row_of(runnable_kernel(kernel))(in, cols, values, scales);
}

void arrange_quantised_row(WeightType type, const int16_t* values, const float* scales, int64_t cols,
                           int16_t* arranged, float* spread_scales, int32_t* q4_offsets) {
  for (int64_t pair = 0; pair < cols / Q8_BLOCK / 2; ++pair) {
    const int16_t* first = values + 2 * pair * Q8_BLOCK;
    const int16_t* second = first + Q8_BLOCK;
    int16_t* to = arranged + pair * ARRANGED_PER_PAIR;
    if (type == WeightType::kQ8) {
      for (int64_t lane = 0; lane < 2 * LANES; ++lane) {
        const int16_t* x = (lane < LANES ? first : second) + 2 * (lane % LANES);
        to[2 * lane] = x[0];
        to[2 * lane + 1] = x[HALF_BLOCK];
        to[Q8_BLOCK + 2 * lane] = x[1];
        to[Q8_BLOCK + 2 * lane + 1] = x[HALF_BLOCK + 1];
      }
    } else {
      std::copy(first, first + HALF_BLOCK, to);
      std::copy(second, second + HALF_BLOCK, to + HALF_BLOCK);
      std::copy(first + HALF_BLOCK, first + Q8_BLOCK, to + Q8_BLOCK);
      std::copy(second + HALF_BLOCK, second + Q8_BLOCK, to + Q8_BLOCK + HALF_BLOCK);
    }
    float* spread = spread_scales + pair * SPREAD_PER_PAIR;
    std::fill(spread, spread + LANES, scales[2 * pair]);
    std::fill(spread + LANES, spread + 2 * LANES, scales[2 * pair + 1]);
    if (q4_offsets == nullptr) continue;
    for (int64_t lane = 0; lane < 2 * LANES; ++lane) {
      const int16_t* x = (lane < LANES ? first : second) + 2 * (lane % LANES);
      const int32_t sum = int32_t{x[0]} + x[1] + x[HALF_BLOCK] + x[HALF_BLOCK + 1];
      q4_offsets[pair * OFFSETS_PER_PAIR + lane] = -Q4_ZERO_CODE * sum;
    }
  }
}

IntegerRowDots integer_row_dots(WeightType type, RowKernel kernel, int inputs) {
  const RowKernel runnable = runnable_kernel(kernel);
  return type == WeightType::kQ4 ? dots_for_inputs<WeightType::kQ4>(runnable, inputs)
                                 : dots_for_inputs<WeightType::kQ8>(runnable, inputs);
}

IntegerRowGroupDots integer_row_group_dots(WeightType type, RowKernel kernel, int inputs) {
  const RowKernel runnable = runnable_kernel(kernel);
  return type == WeightType::kQ4 ? group_dots_for_inputs<WeightType::kQ4>(runnable, inputs)
                                 : group_dots_for_inputs<WeightType::kQ8>(runnable, inputs);
}

IntegerRowRangeDots integer_row_range_dots(WeightType type, RowKernel kernel) {
  const RowKernel runnable = runnable_kernel(kernel);
  return type == WeightType::kQ4 ? row_range_of<WeightType::kQ4>(runnable)
                                 : row_range_of<WeightType::kQ8>(runnable);
}

}  // namespace kelm_gpt
