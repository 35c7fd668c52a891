// The sizes an archive's zip directory gives its records. The stream reader
// allocates the size an entry claims before it reads a byte, so each record's
// claim is checked against the archive first: a damaged or hostile entry of a
// small file must not ask for gigabytes.
#pragma once

#include <caffe2/serialize/inline_container.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>

class RecordDirectory {
 public:
  // Lists the records of the archive at `path`, of `file_size` bytes, under
  // the names the stream reader gives them. Throws std::runtime_error when the
  // zip directory cannot be read: the claims could not be checked.
  RecordDirectory(const std::string& path, size_t file_size);

  // Throws std::runtime_error when `record` claims more bytes than the
  // archive can hold: a stored record more than the file, a compressed one
  // more than deflate can expand its compressed bytes to.
  void check_size(const std::string& record) const;

 private:
  struct Entry {
    uint64_t size;
    uint64_t most;  // the largest size its stored bytes allow
  };
  std::unordered_map<std::string, Entry> entries_;
};

// The bytes of `record`, read once `directory` has checked its claimed size.
std::tuple<at::DataPtr, size_t> read_checked_record(caffe2::serialize::PyTorchStreamReader& reader,
                                                    const RecordDirectory& directory,
                                                    const std::string& record);
