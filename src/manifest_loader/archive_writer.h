// Writes archives of the library's format: a PyTorch-style zip of raw
// little-endian records (float32, or the packed types of weight_format.h)
// under "data/<key>" and a flat JSON manifest ("manifest.json"). Weight archives (the model maker, the tests) and voice
// files are written with it.
#pragma once

#include <ATen/ATen.h>

#include <caffe2/serialize/inline_container.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manifest_loader/weight_format.h"

class ArchiveWriter {
 public:
  // Creates or truncates the file; throws std::runtime_error
  // "cannot create PATH: REASON" when it cannot.
  explicit ArchiveWriter(const std::string& path);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Writes a tensor (converted to contiguous float32) into a data record of its own.
  void add(const std::string& name, const at::Tensor& tensor);

  // Writes a matrix [rows, cols] in `type` into a data record of its own; the
  // entry carries the type's "dtype" (none for float32, which is add()).
  // Throws std::invalid_argument for a tensor that is not 2-D, or for q8 one
  // whose rows are no whole blocks.
  void add(const std::string& name, const at::Tensor& matrix, WeightType type);

  // Writes several tensors one after another into one shared data record,
  // each entry pointing at its element offset inside it.
  void add_shared(const std::vector<std::pair<std::string, at::Tensor>>& tensors);

  // Writes an arbitrary record (metadata, or malformed archives for tests).
  void add_raw_record(const std::string& record_name, const std::string& bytes);

  // Adds a manifest entry by hand (for tests): the entry object text is used as is.
  void add_raw_entry(const std::string& name, const std::string& entry_json);

  // Names the manifest record ("manifest.json" by default); an empty name
  // writes no manifest at all (for tests of malformed archives).
  void set_manifest_record(const std::string& record_name) { manifest_record_ = record_name; }

  // Writes the manifest and closes the archive. Throws std::runtime_error
  // "cannot write PATH: REASON" when any write or the close failed. Called by
  // the destructor if needed (which then ignores failures).
  void finish();

  // Total bytes of tensor data written so far.
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  std::string write_data_record(const at::Tensor& flat);
  std::string write_bytes_record(const void* bytes, size_t count);
  void add_entry(const std::string& name, const std::string& key, int64_t offset,
                 const at::Tensor& tensor, WeightType type = WeightType::kFloat32);
  // The zip writer's output function. It always reports every byte as
  // written, so that the zip writer never fails half-way (its destructor
  // would then throw); the first failure is kept for finish() instead.
  size_t write_bytes(const void* bytes, size_t count);
  void close_file();

  std::string path_;
  int fd_ = -1;
  int write_errno_ = 0;
  std::unique_ptr<caffe2::serialize::PyTorchStreamWriter> writer_;
  std::vector<std::string> entries_;
  std::string manifest_record_ = "manifest.json";
  int64_t next_key_ = 0;
  uint64_t data_bytes_ = 0;
};

// Writes an archive through `fill` into "PATH.tmp-<pid>" and renames it over
// `path` once it is complete, so that `path` never holds a partial archive.
// On any failure the temporary file is removed and the exception passed on
// (std::runtime_error "cannot rename TEMP to PATH: REASON" for the rename).
// Calls within one process run one at a time (for small archives like voices).
void write_archive_replacing(const std::string& path,
                             const std::function<void(ArchiveWriter&)>& fill);
