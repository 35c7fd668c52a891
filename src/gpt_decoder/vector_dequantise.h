// The floats of packed weights, converted with vector instructions where the
// CPU has AVX2 and F16C: the same values as `dequantise` (each a conversion
// and at most one multiply by its block's scale), only faster, for the
// products that convert a piece of a packed weight for many input rows.
#pragma once

#include <cstdint>

#include "manifest_loader/weight_format.h"

namespace kelm_gpt {

// out[i] for i < count, as dequantise(type, bytes, count, out) gives them.
void vector_dequantise(WeightType type, const uint8_t* bytes, int64_t count, float* out);

}  // namespace kelm_gpt
