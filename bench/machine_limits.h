// The machine's limits the hot stages are measured against.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelm_bench {

// Read bandwidth in bytes per second: the median of `repeats` sums over a
// float buffer of `bytes`, at LibTorch's current thread count.
double read_bandwidth(int64_t bytes, int repeats);

// Seconds to read the whole file once with a warm page cache (median of
// `repeats` reads after one warming read).
double file_read_seconds(const std::string& path, int repeats);

// A large float32 product whose rate is a peak of the machine: its FLOPs and
// one run of it (the operands made once, with the probe).
struct ProductProbe {
  double flops = 0;
  std::function<void()> run;
};

// A square matrix product (the BLAS behind at::mm).
ProductProbe matmul_probe();

// A convolution on oneDNN's fastest layout for it (channels last, time-major).
ProductProbe convolution_probe();

}  // namespace kelm_bench
