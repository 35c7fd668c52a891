// How the process's allocator treats the large tensors of a synthesis, set at load.
#pragma once

// The size from which glibc's malloc serves an allocation with its own
// mapping, returned to the system when freed.
constexpr int LARGE_ALLOCATION_BYTES = 1 << 20;

// Fixes glibc's mmap threshold at LARGE_ALLOCATION_BYTES. Left to itself,
// glibc raises the threshold to the size of any large block freed (up to 32
// MiB): after a load frees the modules' constructed weights, every tensor
// below 16 MiB comes from the heap, whose freed pieces stay resident, and a
// long synthesis holds hundreds of megabytes it no longer uses. Leaves the
// threshold alone when the environment sets it (MALLOC_MMAP_THRESHOLD_ or
// GLIBC_TUNABLES), and does nothing under another C library.
void keep_large_allocations_mapped();
