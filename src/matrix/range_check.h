// Under AddressSanitizer GCC leaves instrumented float loops scalar and checks
// every load of the hand-vectorised ones, and the decoder step and the
// passes over many rows run several times slower than they need to. The float
// kernels therefore check every range they will touch once, in full, against
// the sanitizer's shadow memory (check_floats), and then run their loops
// uninstrumented (KELM_UNCHECKED_LOOP) and vectorised, as in other builds.
// Any byte a loop would touch that the sanitizer forbids is still reported.
#pragma once

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define KELM_RANGE_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELM_RANGE_CHECKS 1
#endif
#endif

#ifdef KELM_RANGE_CHECKS
// The loops are optimised as in a release build whatever the build's own
// level (the sanitizer build's -O1 leaves them scalar). Copy loops stay
// loops: as calls of memmove they would go to the sanitizer's byte-by-byte
// copy.
#define KELM_UNCHECKED_LOOP                                   \
  __attribute__((no_sanitize("address", "undefined"),         \
                 optimize("O3", "no-tree-loop-distribute-patterns")))
#else
#define KELM_UNCHECKED_LOOP
#endif

namespace kelm_matrix {

#ifdef KELM_RANGE_CHECKS
// Reports the first byte of the `count` floats at `begin` that may not be
// touched, as an instrumented read of it; nothing when all may.
void check_floats(const float* begin, int64_t count);
#else
inline void check_floats(const float*, int64_t) {}
#endif

}  // namespace kelm_matrix
