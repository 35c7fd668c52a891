// Weight archive reader: a PyTorch-style zip archive holding raw records under
// "data/" and a flat JSON manifest naming each tensor (float32 unless an entry
// names another type, see weight_format.h).
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelm.h"
#include "manifest_loader/mapped_archive.h"
#include "manifest_loader/record_directory.h"
#include "manifest_loader/weight_format.h"

namespace caffe2::serialize {
class PyTorchStreamReader;
}

// The folder of the archive's tensor records: a tensor's record is this
// prefix followed by its storage key.
inline constexpr const char* kDataRecordPrefix = "data/";

struct ManifestData {
  struct TensorMeta {
    std::string storage_key;
    int32_t offset = 0;
    std::vector<int64_t> shape;
    std::vector<int64_t> stride;
    int64_t numel = 0;
    std::string dtype;  // the manifest's "dtype" text; empty when absent (float32)
  };
  std::string path;
  std::unordered_map<std::string, TensorMeta> tensors;
  // The archive reader opened by manifest_load, kept for the tensor reads so
  // that a whole load opens the archive once; null in a record built by hand,
  // whose reads open the archive each time.
  std::shared_ptr<caffe2::serialize::PyTorchStreamReader> reader;
  // The archive file mapped by manifest_load; reads of stored records view it
  // instead of copying them (see mapped_archive.h). Null in a record built by hand.
  std::shared_ptr<const MappedArchive> mapping;
  // The sizes the archive's records claim, checked before a record is read.
  // Null in a record built by hand.
  std::shared_ptr<const RecordDirectory> directory;
};

// Opens the archive and scans its manifest. Null on failure (reported on stderr).
ManifestData* manifest_load(const std::string& path);

// A new float32 tensor owning a copy of the named tensor's values, or an
// undefined tensor when the name is unknown, the read fails or the entry is
// stored in another type than float32 (with a line naming its type).
at::Tensor manifest_get_tensor(const ManifestData* data, const std::string& name);

// Like manifest_get_tensor for an entry of any type: its values converted to float32.
at::Tensor manifest_get_dequantised(const ManifestData* data, const std::string& name);

// The packed bytes of a 2-D float16, q8 or q4 entry, viewing the mapped file or
// the record read for it; undefined for another entry, an unknown name or a
// failed read (with the reader's lines).
PackedMatrix manifest_get_packed(const ManifestData* data, const std::string& name);

// Like manifest_get_tensor, but the tensor views the bytes of the record (and
// keeps them alive) instead of holding a copy of its own: the mapped file's
// bytes for a stored record (see manifest_is_mapped), else a copy of the
// record read for it.
at::Tensor manifest_view_tensor(const ManifestData* data, const std::string& name);

// The tensor of entry `meta` (named `name` in messages) copied out of the
// bytes of its data record. Checks that the entry lies inside the record
// (offset and sizes not negative, shape product not above numel, offset +
// numel elements within the record); otherwise prints the "Data too small"
// line and returns an undefined tensor. An entry of another type than
// float32 is refused with a line naming it. Throws c10::Error when the
// tensor cannot be allocated. (The readers of the other types check the same,
// and for q8 also a 2-D shape of whole blocks per row, offset and numel in
// whole blocks.)
at::Tensor manifest_tensor_from_record(const std::string& name,
                                       const ManifestData::TensorMeta& meta, const void* bytes,
                                       size_t byte_count);

// True when `t` views the archive's mapped file at an address aligned to
// RECORD_ALIGNMENT, so that a module may use it in place of a copy.
bool manifest_is_mapped(const ManifestData* data, const at::Tensor& t);

void manifest_free(ManifestData* data);

// Manifest scanners; both throw std::invalid_argument / std::out_of_range
// ("stoll") on a malformed number.
int64_t json_int_value(const std::string& text, const std::string& key);
std::vector<int64_t> json_int_array(const std::string& text, const std::string& key);
// The number after `"key":` (spaces and tabs skipped), 0 when the key or its
// colon is missing. Independent of the locale. Throws std::invalid_argument
// when no number follows, std::out_of_range when it does not fit a double.
double json_number_value(const std::string& text, const std::string& key);
// The text of the first string after `"key":`, empty when there is none; an
// unclosed string runs to the end of the text. Escapes are not decoded.
std::string json_string_value(const std::string& text, const std::string& key);

// Fingerprint of the model an archive holds: 16 lowercase hex digits of a
// 64-bit FNV-1a hash over every manifest entry in name order (its name,
// storage key, offset, shape, stride and numel) and, for each, the first and
// last 256 bytes of the elements it covers in its data record, read straight
// from the file (records are stored uncompressed). It changes with any entry's
// name, shape, placement or size and with the values a model made with
// another seed has, yet costs a few reads per entry (about 2.5 ms for the
// 952-entry demo model), not a read of the archive. Bytes outside the file
// hash as absent. Throws c10::Error when the archive cannot be opened.
std::string archive_fingerprint(const ManifestData& archive);
