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

void read_whole_file(const std::string& path, std::vector<char>& block) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  while (read(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

}  // namespace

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
