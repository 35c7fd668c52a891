/*
 * Turns packed weights into floats eight at a time, choosing a converter by weight type. A
 * run-time CPU check guards the AVX2 and F16C code; without that support, and for plain floats,
 * the work goes to the scalar dequantise. The block formats take their scale and code positions
 * from the same q8 and q4 helpers for each block.
 */
#include "gpt_decoder/vector_dequantise.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KELM_HAS_VECTOR_DEQUANTISE 1
#endif

namespace kelm_gpt {

#ifdef KELM_HAS_VECTOR_DEQUANTISE

namespace {

#define KELM_AVX2_F16C __attribute__((target("avx2,f16c")))

// Elements per vector of floats.
constexpr int64_t LANES = 8;

bool cpu_converts_vectors() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return supported;
}

// Eight 32-bit integers times the block's scale, stored.
KELM_AVX2_F16C void store_scaled(__m256i values, __m256 scale, float* out) {
  // The integers here come from single bytes or four-bit codes, which a float holds exactly, so
  // the multiply is the only step that can round.
  _mm256_storeu_ps(out, _mm256_mul_ps(scale, _mm256_cvtepi32_ps(values)));
}

KELM_AVX2_F16C void q8_blocks(const uint8_t* bytes, int64_t blocks, float* out) {
  for (int64_t b = 0; b < blocks; ++b, out += Q8_BLOCK) {
    const uint8_t* block = bytes + b * Q8_BLOCK_BYTES;
    const __m256 scale = _mm256_set1_ps(q8_block_scale(block));
    const int8_t* values = q8_block_values(block);
    for (int64_t j = 0; j < Q8_BLOCK; j += LANES) {
      // Loads exactly eight bytes, so the last load of a block does not read past its values.
      const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + j));
      store_scaled(_mm256_cvtepi8_epi32(eight), scale, out + j);
    }
  }
}

// Low codes are elements 0..15, high codes 16..31, each the value plus Q4_ZERO_CODE.
KELM_AVX2_F16C void q4_blocks(const uint8_t* bytes, int64_t blocks, float* out) {
  const __m128i low_bits = _mm_set1_epi8(0x0F);
  const __m256i zero_code = _mm256_set1_epi32(Q4_ZERO_CODE);
  for (int64_t b = 0; b < blocks; ++b, out += Q8_BLOCK) {
    const uint8_t* block = bytes + b * Q4_BLOCK_BYTES;
    const __m256 scale = _mm256_set1_ps(q8_block_scale(block));
    const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q4_block_codes(block)));
    // There is no byte-wise shift, so the 16-bit shift drags bits of the neighbouring byte into
    // the upper half, and the mask clears them. A byte 0xA3 gives low code 3 and high code 10.
    const __m128i halves[2] = {_mm_and_si128(codes, low_bits),
                               _mm_and_si128(_mm_srli_epi16(codes, 4), low_bits)};
    for (int h = 0; h < 2; ++h) {
      float* to = out + h * (Q8_BLOCK / 2);
      store_scaled(_mm256_sub_epi32(_mm256_cvtepu8_epi32(halves[h]), zero_code), scale, to);
      // The widening takes only the lowest eight bytes, so the upper eight are shifted down first.
      store_scaled(_mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(halves[h], LANES)), zero_code),
                   scale, to + LANES);
    }
  }
}

KELM_AVX2_F16C void f16_values(const uint8_t* bytes, int64_t count, float* out) {
  int64_t i = 0;
  for (; i + LANES <= count; i += LANES) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(halves));
  }
  // Takes the fewer than eight values left: of 19, two vectors convert 16 and this call converts
  // 3.
  dequantise(WeightType::kFloat16, bytes + 2 * i, count - i, out + i);
}

}  // namespace

void vector_dequantise(WeightType type, const uint8_t* bytes, int64_t count, float* out) {
  if (!cpu_converts_vectors() || type == WeightType::kFloat32) {
    dequantise(type, bytes, count, out);
  } else if (type == WeightType::kFloat16) {
    f16_values(bytes, count, out);
  } else if (type == WeightType::kQ8) {
    // Only whole blocks are converted, so `count` must be a multiple of Q8_BLOCK for the block
    // formats.
    q8_blocks(bytes, count / Q8_BLOCK, out);
  } else {
    q4_blocks(bytes, count / Q8_BLOCK, out);
  }
}

#else

void vector_dequantise(WeightType type, const uint8_t* bytes, int64_t count, float* out) {
  dequantise(type, bytes, count, out);
}

#endif  // KELM_HAS_VECTOR_DEQUANTISE

}  // namespace kelm_gpt
