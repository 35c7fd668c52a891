// The codes of generations whose key/value cache holds 16-bit values
// (float16 or bfloat16 storage, float32 arithmetic) against those of the
// float32 cache, on the same seeds: how many codes agree before the first
// difference.
#pragma once

#include <cstdint>
#include <vector>

namespace kelm_bench {

// Generates with a voice from a test WAV, each seed up to `max_codes` codes
// with each cache precision, and prints the table.
void print_cache_precision_table(const std::vector<uint64_t>& seeds, int max_codes);

}  // namespace kelm_bench
