// What vocoder passes do with the C heap's free pages. A window frees
// hundreds of megabytes of activations into glibc's heap, which keeps them:
// long-lived allocations among them (LibTorch's and oneDNN's caches) stop
// the heap from shrinking, so without a trim a synthesis held several
// windows' worth of freed memory (0.93 GB against 0.47 GB for a 23 s
// sentence). But the next pass faults trimmed pages in again: syntheses took
// 1.01-1.07 x as long, and a streamed pass, a chunk of its own, 1.2-1.5 x
// (9000 page faults and 66 against 45 ms for 32 frames at 7 threads).
#pragma once

#include <cstddef>

// kTrim: give the free pages back to the system after the pass. kKeep: keep
// them for the next pass, unless the process then holds more than
// KEPT_HEAP_BYTES beyond what it held after the last trim.
enum class HeapAfterPass { kTrim, kKeep };

// Bound of the pages kept. Passes of every width kept without a bound grew
// the process by 1.5 GB: each width leaves its own free chunks.
constexpr size_t KEPT_HEAP_BYTES = size_t{128} << 20;

// Gives the free pages of the C heap back to the system.
void trim_c_heap();

// After a pass: trims as `heap` and the bound say.
void after_vocoder_pass(HeapAfterPass heap);
