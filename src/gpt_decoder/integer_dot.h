// Integer dot products of q8 and q4 weight rows with an input row quantised
// to 8 bits per block of 32, and the choice of the code that computes them at
// run time (AVX-512 VNNI, AVX-VNNI, AVX2 or plain C++).
//
// A block's 32 products are summed in integers (exact), as eight sums of four
// consecutive products; each of those is then scaled by the two blocks'
// scales and added in float to one of 16 sums (eight for even, eight for odd
// blocks), which are added up in a fixed order at the end. Every code path
// does exactly these float operations in this order, so all of them give the
// same bits.
#pragma once

#include <cstdint>

#include "manifest_loader/weight_format.h"

namespace kelm_gpt {

// Which code computes the products. kAuto takes the fastest one this CPU
// runs; the others name one (for tests and measurements).
enum class RowKernel { kAuto, kPlain, kAvx2, kAvxVnni, kAvx512Vnni };

constexpr RowKernel ALL_ROW_KERNELS[] = {RowKernel::kPlain, RowKernel::kAvx2, RowKernel::kAvxVnni,
                                         RowKernel::kAvx512Vnni};

// Whether this build and this CPU run the kernel (kAuto and kPlain always).
bool row_kernel_available(RowKernel kernel);

// The kernel kAuto stands for on this CPU.
RowKernel auto_row_kernel();

// "plain", "avx2", "avx-vnni", "avx512-vnni" ("auto" for kAuto).
const char* row_kernel_name(RowKernel kernel);

// One input row in blocks of 32: for each block a scale (its largest
// magnitude / 127) and 32 values, each the nearest integer of element / scale.
struct QuantisedRow {
  const int8_t* values;
  const float* scales;
};

// Quantises `cols` floats (a multiple of Q8_BLOCK) into values [cols] and
// scales [cols / Q8_BLOCK].
void quantise_input_row(const float* in, int64_t cols, int8_t* values, float* scales);

// Packed row (q8 or q4, `blocks` blocks) . quantised input row.
using IntegerRowDot = float (*)(const uint8_t* row, QuantisedRow in, int64_t blocks);

// The dot product of `type` (kQ8 or kQ4) that `kernel` computes; an
// unavailable kernel gives the plain one.
IntegerRowDot integer_row_dot(WeightType type, RowKernel kernel);

}  // namespace kelm_gpt
