// Asking the cache for memory a loop reads soon. The CPU's own prefetchers
// follow a stream within a page, but the products over many rows read their
// weights a short run from each of many rows, each run in another page.
#pragma once

#include <cstdint>

namespace kelm_matrix {

constexpr uintptr_t CACHE_LINE_BYTES = 64;

// Every cache line of the `bytes` bytes at `first` (a hint only: it reads
// nothing and faults on no address).
inline void prefetch_bytes(const void* first, int64_t bytes) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(first);
  const uintptr_t end = begin + static_cast<uintptr_t>(bytes);
  for (uintptr_t line = begin & ~(CACHE_LINE_BYTES - 1); line < end; line += CACHE_LINE_BYTES) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

}  // namespace kelm_matrix
