// The weight archive's file mapped read-only into memory, and where the bytes
// of each record stored without compression lie in it. Tensors over those
// bytes use the file's pages, which the page cache shares with every process
// that maps the same file, instead of copies of their own.
//
// The mapping shows the file as it is: the archive must not be modified or
// truncated while a model uses it. Writing into it changes the weights under
// the running model; truncating it makes the next read of a lost page end the
// process with SIGBUS. Replacing it by renaming another file over it (as the
// project's tools write archives) is safe: the mapping keeps the old file.
#pragma once

#include <caffe2/serialize/inline_container.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "manifest_loader/parallel_file_reader.h"

// Archive writers start every record at a multiple of this many bytes; the
// mapping serves only records that start so, and a tensor is used in place
// of a copy only where it starts at such an address.
constexpr size_t RECORD_ALIGNMENT = 64;

// The bytes of one record inside the mapping.
struct RecordBytes {
  const uint8_t* data;
  size_t size;
};

class MappedArchive {
 public:
  // Maps the whole file `file` reads and lists its stored records (names as
  // `reader` gives them). When the zip directory cannot be read or the file
  // cannot be mapped, it prints a line saying why and holds no records, so
  // that every record is read and copied instead.
  MappedArchive(const std::string& path, const ParallelFileReader& file,
                caffe2::serialize::PyTorchStreamReader& reader);
  ~MappedArchive();
  MappedArchive(const MappedArchive&) = delete;
  MappedArchive& operator=(const MappedArchive&) = delete;

  // The record's bytes when it is stored uncompressed, starts at a multiple
  // of RECORD_ALIGNMENT and lies inside the file; nothing for a compressed,
  // unaligned, unknown or damaged record, which is read and copied instead.
  std::optional<RecordBytes> record(const std::string& name) const;
  // True when `address` lies inside the mapping.
  bool contains(const void* address) const;

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  std::unordered_map<std::string, RecordBytes> stored_;
};
