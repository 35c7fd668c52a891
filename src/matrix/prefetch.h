// Asking the cache for memory a loop reads soon, where the CPU's own
// prefetchers fall short: they follow a stream within a page, but the
// products over many rows read their weights a short run from each of many
// rows, each run in another page, and the packed step products outrun them.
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

// The cache line `ahead` bytes past `from`, also where that is past the end
// of the data (a hint again).
inline void prefetch_ahead(const void* from, int64_t ahead) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(from) + static_cast<uintptr_t>(ahead);
  __builtin_prefetch(reinterpret_cast<const void*>(at));
}

}  // namespace kelm_matrix
