/*
 * Fixes glibc's mmap threshold through mallopt, unless the environment already sets one, which
 * then wins.
 */
#include "kelm/memory_setup.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

bool environment_sets_threshold() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  // strstr must not get the null that getenv returns for an unset variable.
  return std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
         (tunables != nullptr && std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr);
}

}  // namespace

void keep_large_allocations_mapped() {
#if defined(__GLIBC__)
  if (!environment_sets_threshold()) mallopt(M_MMAP_THRESHOLD, LARGE_ALLOCATION_BYTES);
#endif
}
