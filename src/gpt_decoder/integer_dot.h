// Integer dot products of q8 and q4 weight rows with an input row quantised
// to 16 bits per block of 32, and the choice of the code that computes them
// at run time (AVX-512 VNNI, AVX-VNNI, AVX2 or plain C++). The input takes 16
// bits, not 8: with 8-bit inputs the rounding of the activations alone was as
// large as that of the q8 weights, and the code scores of a q8 model moved
// 1.5 x as far from float32's (2.4e-2 instead of 1.6e-2 relative L2).
//
// A block's 32 products are summed in integers (exact), as eight sums of four
// products (lane l: elements 2l, 2l + 1, 2l + 16, 2l + 17, the pairs that
// 16-bit multiply-adds of the block's two halves put in one lane); each of
// those is then scaled by the two blocks'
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

// Largest magnitude of a quantised input value.
constexpr float INPUT_LIMIT = 32767.0f;

// One input row in blocks of 32: for each block a scale (its largest
// magnitude / INPUT_LIMIT) and 32 values, each the nearest integer of
// element / scale. The same values and scales are also kept arranged for the
// AVX-512 kernel of the weight type, which then reads them with no shuffle.
// For each pair of blocks (2p, 2p + 1), `arranged` holds 64 values: against
// q8 weights, for each of the 16 lanes (2p's eight, then 2p + 1's) the
// block's elements 2l and 2l + 16, then in the second 32 values 2l + 1 and
// 2l + 17 (the kernel takes even and odd weight bytes apart); against q4
// weights [2p first half | 2p + 1 first half] then [2p second half | 2p + 1
// second half] (a code byte holds an element of each half). `spread_scales`
// holds the two scales eight times each (16 floats). For q4 weights
// `q4_offsets` holds, per pair, each of the 16 lanes' sum of inputs times
// -Q4_ZERO_CODE (nullptr for q8): that kernel multiplies the codes as stored,
// 0 to 15, and starts each lane from its offset, which takes the codes' zero
// away exactly. The AVX2 and AVX-VNNI kernels read the values in order but
// take the spread scales and q4 offsets too (block b's at b * 8). A block
// without a partner (the last of an odd count) has no arranged copy.
struct QuantisedRow {
  const int16_t* values;
  const float* scales;
  const int16_t* arranged;
  const float* spread_scales;
  const int32_t* q4_offsets;
};

// Quantises `cols` floats (a multiple of Q8_BLOCK) into values [cols] and
// scales [cols / Q8_BLOCK]. The AVX-512 kernel does it with AVX-512, every
// other one with plain code; all give the same values.
void quantise_input_row(const float* in, int64_t cols, int16_t* values, float* scales,
                        RowKernel kernel = RowKernel::kAuto);

// Values of `arranged`, `spread_scales` and `q4_offsets` for each pair of blocks.
constexpr int64_t ARRANGED_PER_PAIR = 2 * Q8_BLOCK;
constexpr int64_t SPREAD_PER_PAIR = 16;
constexpr int64_t OFFSETS_PER_PAIR = 16;

// The arranged copies of a quantised row of `cols` values for weights of
// `type` (kQ8 or kQ4): arranged [cols / Q8_BLOCK / 2 * ARRANGED_PER_PAIR],
// spread_scales [cols / Q8_BLOCK / 2 * SPREAD_PER_PAIR] and, for kQ4,
// q4_offsets [cols / Q8_BLOCK / 2 * OFFSETS_PER_PAIR].
void arrange_quantised_row(WeightType type, const int16_t* values, const float* scales, int64_t cols,
                           int16_t* arranged, float* spread_scales, int32_t* q4_offsets);

// out[n] = packed row (q8 or q4, `blocks` blocks) . quantised input row
// in[n], for n below the function's count of inputs (1 or ROW_DOT_TILE).
// The row's blocks are read once for all of them; each out[n] has the bits
// of the one-input function for in[n] alone.
using IntegerRowDots = void (*)(const uint8_t* row, const QuantisedRow* in, int64_t blocks,
                                float* out);

// How far ahead along packed rows, which lie one after the other, the AVX-512
// step products ask the cache for weights. The hardware prefetchers alone
// left the cores waiting on the weights' loads: one-row q8 steps took 10.5 ms
// at 7 threads and 27 ms at 2 without, 8.0 and 16-19 ms with 4 KiB (q4 at 7
// threads 9.3 against 6.5 ms); 512 bytes ahead was slower than none. Two
// cores streaming rows of 1024 and 4096 columns read 3-10 % faster at 8 KiB
// than at 4 KiB; further ahead gained no more on the longer rows.
constexpr int64_t PACKED_PREFETCH_BYTES = 8192;

// Inputs the wider function takes at once.
constexpr int ROW_DOT_TILE = 4;

// The dot products of `type` (kQ8 or kQ4) with `inputs` (1 or ROW_DOT_TILE)
// input rows that `kernel` computes; an unavailable kernel gives the plain one.
IntegerRowDots integer_row_dots(WeightType type, RowKernel kernel, int inputs);

// Weight rows the row-group function takes at once.
constexpr int ROWS_AT_ONCE = 4;

// out[r * inputs + n] = packed row r (at rows + r * row_bytes) . in[n], for
// r below ROWS_AT_ONCE and n below the function's count of inputs. Each input
// is read once for both rows; every result has the bits of the one-row,
// one-input function.
using IntegerRowGroupDots = void (*)(const uint8_t* rows, int64_t row_bytes, const QuantisedRow* in,
                                    int64_t blocks, float* out);

// As integer_row_dots, for ROWS_AT_ONCE weight rows at once.
IntegerRowGroupDots integer_row_group_dots(WeightType type, RowKernel kernel, int inputs);

// out[r] = bias[r] + packed row r (at rows + r * row_bytes) . in, for r
// below `count`: one input against a range of rows in one call, each result
// with the bits of the one-row function.
using IntegerRowRangeDots = void (*)(const uint8_t* rows, int64_t row_bytes, int64_t count, QuantisedRow in,
                                     int64_t blocks, const float* bias, float* out);

IntegerRowRangeDots integer_row_range_dots(WeightType type, RowKernel kernel);

}  // namespace kelm_gpt
