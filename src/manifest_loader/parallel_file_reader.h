// File input for the archive reader that reads large spans on all of
// LibTorch's threads: one weight record is hundreds of megabytes, and a single
// read call copies it out of the page cache on one core.
#pragma once

#include <caffe2/serialize/read_adapter_interface.h>

#include <cstddef>
#include <cstdint>
#include <string>

class ParallelFileReader final : public caffe2::serialize::ReadAdapterInterface {
 public:
  // Throws c10::Error naming the file and the system's reason when it cannot be opened.
  explicit ParallelFileReader(const std::string& path);
  ~ParallelFileReader() override;
  ParallelFileReader(const ParallelFileReader&) = delete;
  ParallelFileReader& operator=(const ParallelFileReader&) = delete;

  size_t size() const override;
  // The open file, for mapping it.
  int descriptor() const { return fd_; }
  // Bytes read into `buf` from offset `pos`; fewer than `n` at the end of the
  // file or on a read error.
  size_t read(uint64_t pos, void* buf, size_t n, const char* what = "") const override;

 private:
  int fd_ = -1;
  size_t size_ = 0;
};
