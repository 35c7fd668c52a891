// The machine's limits the hot stages are measured against.
#pragma once

#include <cstdint>
#include <string>

namespace kelm_bench {

// Read bandwidth in bytes per second: the median of `repeats` sums over a
// float buffer of `bytes`, at LibTorch's current thread count.
double read_bandwidth(int64_t bytes, int repeats);

// Seconds to read the whole file once with a warm page cache (median of
// `repeats` reads after one warming read).
double file_read_seconds(const std::string& path, int repeats);

// Float32 FLOP/s of a large square matrix product (the BLAS behind at::mm),
// median of `repeats` after one warming run.
double matmul_peak(int repeats);

// Float32 FLOP/s of a large convolution on oneDNN's fastest layout for it
// (channels last, time-major), median of `repeats` after one warming run.
double convolution_peak(int repeats);

}  // namespace kelm_bench
