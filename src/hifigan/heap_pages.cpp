/*
 * Trims the C heap after a vocoder pass, either always or once resident memory has grown too far
 * since the last trim.
 */
#include "hifigan/heap_pages.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

// Resident bytes of the process (0 if unknown, which keeps nothing).
size_t resident_bytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size_pages = 0, resident_pages = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size_pages, &resident_pages);
  std::fclose(statm);
  return read == 2 ? resident_pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Starts at zero, so before any trim the bound applies to the whole process; after a trim to 500
// MiB, the next comes above 628 MiB.
std::atomic<size_t> resident_after_trim{0};

}  // namespace

void trim_c_heap() {
  malloc_trim(0);
  resident_after_trim = resident_bytes();
}

void after_vocoder_pass(HeapAfterPass heap) {
  if (heap == HeapAfterPass::kTrim) return trim_c_heap();
  const size_t resident = resident_bytes();
  if (resident == 0 || resident > resident_after_trim + KEPT_HEAP_BYTES) trim_c_heap();
}
