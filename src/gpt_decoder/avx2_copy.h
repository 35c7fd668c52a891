// The products stream the weights from memory, yet one core streams them ~10 %
// faster with 256-bit loads. The library is built for plain x86-64, so an AVX2
// copy of such a function is made besides, and the loader picks it where the
// CPU has AVX2. Only with GCC: clang 14 compiles such a function for AVX2
// alone, without the plain copy.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KELM_WITH_AVX2_COPY __attribute__((target_clones("avx2", "default")))
#else
#define KELM_WITH_AVX2_COPY
#endif
