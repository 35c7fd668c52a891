// Built with -mavx512f -mfma (see CMakeLists.txt): only code for CPUs with
// both may go here, and no inline function of a header that other files use
// too (the linker could keep this file's AVX-512 copy for them).
#include "gpt_decoder/step_avx512.h"

#include <immintrin.h>
#include <sleef.h>

#include "gpt_decoder/gpt_constants.h"

namespace kelm_gpt {

namespace {

constexpr int64_t LANES = 16;
static_assert(HEAD_WIDTH == 4 * LANES, "a head row is four vectors");

// Sum of the four vectors' lanes of q . row, one head row.
float head_dot(const __m512 (&q)[4], const float* row) {
  __m512 sum = _mm512_mul_ps(q[0], _mm512_loadu_ps(row));
  for (int v = 1; v < 4; ++v) sum = _mm512_fmadd_ps(q[v], _mm512_loadu_ps(row + v * LANES), sum);
  return _mm512_reduce_add_ps(sum);
}

}  // namespace

void gelu_sixteen_avx512(float* values) {
  const __m512 v = _mm512_loadu_ps(values);
  const __m512 cube = _mm512_mul_ps(_mm512_mul_ps(v, v), v);
  const __m512 inner = _mm512_mul_ps(_mm512_set1_ps(GELU_BETA),
                                     _mm512_add_ps(v, _mm512_mul_ps(_mm512_set1_ps(GELU_KAPPA), cube)));
  const __m512 t = Sleef_tanhf16_u10avx512f(inner);
  const __m512 half_v = _mm512_mul_ps(_mm512_set1_ps(0.5f), v);
  _mm512_storeu_ps(values, _mm512_mul_ps(half_v, _mm512_add_ps(_mm512_set1_ps(1.0f), t)));
}

void attend_one_query_avx512(const float* query, const float* keys, const float* values,
                             int64_t positions, float* scores, float* out) {
  __m512 q[4];
  for (int v = 0; v < 4; ++v) q[v] = _mm512_loadu_ps(query + v * LANES);
  const auto scale = static_cast<float>(SCORE_SCALE);
  float top = -__builtin_inff();
  for (int64_t s = 0; s < positions; ++s) {
    scores[s] = head_dot(q, keys + s * HEAD_WIDTH) * scale;
    top = scores[s] > top ? scores[s] : top;
  }
  // exp(score - top) sixteen at a time; the lanes past the last score are
  // neither read nor written (they hold `top` meanwhile) and add nothing.
  const __m512 tops = _mm512_set1_ps(top);
  __m512 totals = _mm512_setzero_ps();
  for (int64_t s = 0; s < positions; s += LANES) {
    const int64_t n = positions - s < LANES ? positions - s : LANES;
    const auto lanes = static_cast<__mmask16>((1u << n) - 1u);
    const __m512 run = _mm512_mask_loadu_ps(tops, lanes, scores + s);
    const __m512 e = _mm512_maskz_mov_ps(lanes, Sleef_expf16_u10avx512f(_mm512_sub_ps(run, tops)));
    totals = _mm512_add_ps(totals, e);
    _mm512_mask_storeu_ps(scores + s, lanes, e);
  }
  const float total = _mm512_reduce_add_ps(totals);
  __m512 sums[4];
  for (int v = 0; v < 4; ++v) sums[v] = _mm512_setzero_ps();
  for (int64_t s = 0; s < positions; ++s) {
    const __m512 weight = _mm512_set1_ps(scores[s] / total);
    const float* value = values + s * HEAD_WIDTH;
    for (int v = 0; v < 4; ++v) sums[v] = _mm512_fmadd_ps(weight, _mm512_loadu_ps(value + v * LANES), sums[v]);
  }
  for (int v = 0; v < 4; ++v) _mm512_storeu_ps(out + v * LANES, sums[v]);
}

}  // namespace kelm_gpt
