#include "machine_limits.h"

#include <ATen/ATen.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "bench_support.h"

namespace kelm_bench {

namespace {

// Small enough to stay in a core's own cache: larger blocks make the read
// several times slower, and the limit is the fastest read of the file.
constexpr size_t READ_BLOCK_BYTES = size_t{128} << 10;

constexpr int64_t MATMUL_SIZE = 3072;
// A convolution of the vocoder's kind (128 channels, kernel 11) long enough
// that its time dwarfs any fixed cost.
constexpr int64_t PEAK_CONV_CHANNELS = 128;
constexpr int64_t PEAK_CONV_KERNEL = 11;
constexpr int64_t PEAK_CONV_LENGTH = 32768;

void read_whole_file(const std::string& path, std::vector<char>& block) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  while (read(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

}  // namespace

ProductProbe matmul_probe() {
  const at::Tensor a = at::randn({MATMUL_SIZE, MATMUL_SIZE});
  const at::Tensor b = at::randn({MATMUL_SIZE, MATMUL_SIZE});
  const double n = static_cast<double>(MATMUL_SIZE);
  return {FLOPS_PER_MULTIPLY_ADD * n * n * n, [a, b] { at::mm(a, b); }};
}

ProductProbe convolution_probe() {
  const at::Tensor x = at::randn({1, PEAK_CONV_CHANNELS, 1, PEAK_CONV_LENGTH})
                           .contiguous(at::MemoryFormat::ChannelsLast);
  const at::Tensor w = at::randn({PEAK_CONV_CHANNELS, PEAK_CONV_CHANNELS, 1, PEAK_CONV_KERNEL})
                           .contiguous(at::MemoryFormat::ChannelsLast);
  return {FLOPS_PER_MULTIPLY_ADD * static_cast<double>(w.numel()) * PEAK_CONV_LENGTH, [x, w] {
            at::conv2d(x, w, at::Tensor(), /*stride=*/at::IntArrayRef{1, 1},
                       /*padding=*/at::IntArrayRef{0, PEAK_CONV_KERNEL / 2});
          }};
}

double read_bandwidth(int64_t bytes, int repeats) {
  const at::Tensor buffer = at::ones({bytes / static_cast<int64_t>(sizeof(float))});
  double checksum = 0.0;
  const double seconds = median_seconds(repeats, [&] { checksum += buffer.sum().item<double>(); });
  if (checksum <= 0.0) throw std::runtime_error("bandwidth sum went wrong");
  return static_cast<double>(bytes) / seconds;
}

double file_read_seconds(const std::string& path, int repeats) {
  std::vector<char> block(READ_BLOCK_BYTES);
  read_whole_file(path, block);
  return median_seconds(repeats, [&] { read_whole_file(path, block); });
}

}  // namespace kelm_bench
