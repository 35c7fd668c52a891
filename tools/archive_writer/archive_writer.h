// Writes weight archives: a PyTorch-style zip of raw little-endian float32
// records under "data/<key>" and a flat JSON manifest ("manifest.json").
// Used by the model maker and the tests; not part of the shared library.
#pragma once

#include <ATen/ATen.h>

#include <caffe2/serialize/inline_container.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelm_tools {

class ArchiveWriter {
 public:
  explicit ArchiveWriter(const std::string& path);
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Writes a tensor (converted to contiguous float32) into a data record of its own.
  void add(const std::string& name, const at::Tensor& tensor);

  // Writes several tensors one after another into one shared data record,
  // each entry pointing at its element offset inside it.
  void add_shared(const std::vector<std::pair<std::string, at::Tensor>>& tensors);

  // Writes an arbitrary record (for tests of malformed archives).
  void add_raw_record(const std::string& record_name, const std::string& bytes);

  // Adds a manifest entry by hand (for tests): the entry object text is used as is.
  void add_raw_entry(const std::string& name, const std::string& entry_json);

  // Names the manifest record ("manifest.json" by default); an empty name
  // writes no manifest at all (for tests of malformed archives).
  void set_manifest_record(const std::string& record_name) { manifest_record_ = record_name; }

  // Writes the manifest and closes the archive. Called by the destructor if needed.
  void finish();

  // Total bytes of tensor data written so far.
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  std::string write_data_record(const at::Tensor& flat);
  void add_entry(const std::string& name, const std::string& key, int64_t offset,
                 const at::Tensor& tensor);

  std::unique_ptr<caffe2::serialize::PyTorchStreamWriter> writer_;
  std::vector<std::string> entries_;
  std::string manifest_record_ = "manifest.json";
  int64_t next_key_ = 0;
  uint64_t data_bytes_ = 0;
};

}  // namespace kelm_tools
