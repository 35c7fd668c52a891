// The loops over a register tile's rows, inputs and vectors are unrolled in
// full, so that its sums are registers rather than an array in memory (GCC
// keeps such loops otherwise: the AVX-512 integer tile of four rows and four
// inputs ran 1.25 to 1.4 x faster unrolled, with eight or more inputs).
#pragma once

#define KELM_UNROLL _Pragma("GCC unroll 16")
