// Weight archive reader: a PyTorch-style zip archive holding raw float32
// records under "data/" and a flat JSON manifest naming each tensor.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelm.h"

namespace caffe2::serialize {
class PyTorchStreamReader;
}

struct ManifestData {
  struct TensorMeta {
    std::string storage_key;
    int32_t offset = 0;
    std::vector<int64_t> shape;
    std::vector<int64_t> stride;
    int64_t numel = 0;
  };
  std::string path;
  std::unordered_map<std::string, TensorMeta> tensors;
  // The archive reader opened by manifest_load, kept for the tensor reads so
  // that a whole load opens the archive once; null in a record built by hand,
  // whose reads open the archive each time.
  std::shared_ptr<caffe2::serialize::PyTorchStreamReader> reader;
};

// Opens the archive and scans its manifest. Null on failure (reported on stderr).
ManifestData* manifest_load(const std::string& path);

// A new float32 tensor owning a copy of the named tensor's values, or an
// undefined tensor when the name is unknown or the read fails.
at::Tensor manifest_get_tensor(const ManifestData* data, const std::string& name);

// Like manifest_get_tensor, but the tensor views the bytes of the record read
// for it (and keeps them alive) instead of holding a copy of its own: one copy
// less for a caller that copies the values on anyway.
at::Tensor manifest_view_tensor(const ManifestData* data, const std::string& name);

// The tensor of entry `meta` (named `name` in messages) copied out of the
// bytes of its data record. Checks that the entry lies inside the record
// (offset and sizes not negative, shape product not above numel, offset +
// numel elements within the record); otherwise prints the "Data too small"
// line and returns an undefined tensor. Throws c10::Error when the tensor
// cannot be allocated.
at::Tensor manifest_tensor_from_record(const std::string& name,
                                       const ManifestData::TensorMeta& meta, const void* bytes,
                                       size_t byte_count);

void manifest_free(ManifestData* data);

// Manifest scanners; both throw std::invalid_argument / std::out_of_range
// ("stoll") on a malformed number.
int64_t json_int_value(const std::string& text, const std::string& key);
std::vector<int64_t> json_int_array(const std::string& text, const std::string& key);
