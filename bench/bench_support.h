// Timing, statistics and process figures shared by the benchmark's parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelm_bench {

using Clock = std::chrono::steady_clock;

// Units of the tables.
constexpr double MS = 1e3;    // milliseconds per second
constexpr double GIGA = 1e9;  // of bytes or operations
constexpr double FLOPS_PER_MULTIPLY_ADD = 2.0;

double seconds_since(Clock::time_point start);

// The environment variable's value, or "".
std::string env_or_empty(const char* name);

// The items of a comma-separated list.
std::vector<std::string> split_list(const std::string& text);

// Applies a thread setting ("default" leaves LibTorch's own choice, "all" is
// every core, else a count) and names it for a column or heading.
std::string apply_setting(const std::string& setting, int cores);

double median(std::vector<double> values);

// Median wall time in seconds of `repeats` runs of `body`.
double median_seconds(int repeats, const std::function<void()>& body);

// Forgets the resident-memory peak so far (Linux clear_refs), so that the next
// peak_resident_bytes reports only what happens after this call.
void reset_peak_resident();
int64_t peak_resident_bytes();
// A "Field:   N kB" line of a /proc file such as /proc/self/status or
// /proc/meminfo, in bytes; 0 when the field is missing.
int64_t proc_field_bytes(const char* path, const std::string& field);

// Which BLAS build the matrix products run on.
std::string loaded_blas_name();

// A 6 s voiced-sounding test signal at 22050 Hz, written as a 16-bit WAV file.
std::string write_reference_wav(const std::string& path, std::vector<float>* samples);

}  // namespace kelm_bench
