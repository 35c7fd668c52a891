// The AVX-512 code of the decoder step's GELU and attention, in a file of its
// own: Sleef declares its AVX-512 functions only where the compiler targets
// AVX-512, and only this file is built so. Call these only on a CPU with
// AVX-512F and FMA.
#pragma once

#include <cstdint>

namespace kelm_gpt {

// Sixteen values of the GELU with the tanh approximation, in place.
void gelu_sixteen_avx512(float* values);

// attend_one_query (step_kernels.h) in AVX-512 vectors.
void attend_one_query_avx512(const float* query, const float* keys, const float* values,
                             int64_t positions, float* scores, float* out);

}  // namespace kelm_gpt
