// The AVX2 code of the decoder step's GELU, in a file of its own: Sleef
// declares its AVX2 functions only where the compiler targets AVX2, and only
// this file is built so. Call it only on a CPU with AVX2 and FMA.
#pragma once

namespace kelm_gpt {

// Sixteen values of the GELU with the tanh approximation, in place.
void gelu_sixteen_avx2(float* values);

}  // namespace kelm_gpt
