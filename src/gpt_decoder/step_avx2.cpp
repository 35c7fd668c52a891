// Built with -mavx2 -mfma (see CMakeLists.txt): only code for CPUs with both
// may go here, and no inline function of a header that other files use too
// (the linker could keep this file's AVX2 copy for them).
#include "gpt_decoder/step_avx2.h"

#include <immintrin.h>
#include <sleef.h>

#include "gpt_decoder/gpt_constants.h"

namespace kelm_gpt {

namespace {

constexpr int LANES = 8;

__m256 gelu_vector(const __m256 v) {
  const __m256 cube = _mm256_mul_ps(_mm256_mul_ps(v, v), v);
  const __m256 inner = _mm256_mul_ps(_mm256_set1_ps(GELU_BETA),
                                     _mm256_add_ps(v, _mm256_mul_ps(_mm256_set1_ps(GELU_KAPPA), cube)));
  const __m256 t = Sleef_tanhf8_u10avx2(inner);
  const __m256 half_v = _mm256_mul_ps(_mm256_set1_ps(0.5f), v);
  return _mm256_mul_ps(half_v, _mm256_add_ps(_mm256_set1_ps(1.0f), t));
}

}  // namespace

void gelu_sixteen_avx2(float* values) {
  for (int half = 0; half < 2; ++half) {
    float* at = values + half * LANES;
    _mm256_storeu_ps(at, gelu_vector(_mm256_loadu_ps(at)));
  }
}

}  // namespace kelm_gpt
