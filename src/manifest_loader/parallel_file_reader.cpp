/*
 * Opens a regular file once and serves positioned reads from it, splitting large ones over
 * LibTorch's threads. The constructor sets the descriptor and size that later calls use. Reads go
 * through pread, which takes its own position, so pieces can share the descriptor without moving a
 * common file offset.
 */
#include "manifest_loader/parallel_file_reader.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Spans are split into pieces of this size; spans below two pieces are read
// in one call on the calling thread.
constexpr size_t PIECE_BYTES = size_t{1} << 20;

// Reads up to `n` bytes at `pos`, retrying short and interrupted reads.
size_t read_fully(int fd, char* buf, size_t n, uint64_t pos) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, buf + done, n - done, static_cast<off_t>(pos + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the end of the file and a negative result an error other than an interruption;
    // the caller sees either as a smaller count.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

}  // namespace

ParallelFileReader::ParallelFileReader(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  TORCH_CHECK(fd_ >= 0, "cannot open ", path, ": ", std::strerror(errno));
  struct stat info {};
  if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    // Saved first because close may overwrite errno. The destructor does not run when a
    // constructor throws, so the descriptor is closed here.
    const int error = errno;
    close(fd_);
    TORCH_CHECK(false, "cannot read ", path, ": ",
                S_ISDIR(info.st_mode) ? "is a directory" : std::strerror(error));
  }
  size_ = static_cast<size_t>(info.st_size);
}

ParallelFileReader::~ParallelFileReader() { close(fd_); }

size_t ParallelFileReader::size() const { return size_; }

size_t ParallelFileReader::read(uint64_t pos, void* buf, size_t n, const char* /*what*/) const {
  char* out = static_cast<char*>(buf);
  if (n < 2 * PIECE_BYTES) return read_fully(fd_, out, n, pos);
  // Rounded up so that the tail gets a piece: 2.5 MiB gives 3 pieces, the last of 0.5 MiB.
  const int64_t pieces = static_cast<int64_t>((n + PIECE_BYTES - 1) / PIECE_BYTES);
  std::atomic<size_t> total{0};
  at::parallel_for(0, pieces, 1, [&](int64_t first, int64_t last) {
    for (int64_t piece = first; piece < last; ++piece) {
      const size_t offset = static_cast<size_t>(piece) * PIECE_BYTES;
      const size_t length = std::min(PIECE_BYTES, n - offset);
      total += read_fully(fd_, out + offset, length, pos + offset);
    }
  });
  return total;
}
