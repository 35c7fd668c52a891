// archive_fingerprint: a hash of the manifest entries and of samples of the
// values they cover (see manifest_loader.h).
#include <caffe2/serialize/inline_container.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manifest_loader/manifest_loader.h"
#include "manifest_loader/parallel_file_reader.h"

namespace {

using caffe2::serialize::PyTorchStreamReader;

constexpr uint64_t kSampleBytes = 256;

// 64-bit FNV-1a.
class Fnv1a64 {
 public:
  void add_bytes(const void* data, size_t count) {
    const auto* byte = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < count; ++i) state_ = (state_ ^ byte[i]) * kPrime;
  }
  void add_number(int64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
      const unsigned char byte = static_cast<unsigned char>(static_cast<uint64_t>(value) >> shift);
      add_bytes(&byte, 1);
    }
  }
  void add_text(const std::string& text) {
    add_number(static_cast<int64_t>(text.size()));
    add_bytes(text.data(), text.size());
  }
  void add_numbers(const std::vector<int64_t>& values) {
    add_number(static_cast<int64_t>(values.size()));
    for (const int64_t value : values) add_number(value);
  }
  std::string hex() const {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(state_));
    return digits;
  }

 private:
  static constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t state_ = 14695981039346656037ull;
};

// a + b, or UINT64_MAX when the sum does not fit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The file bytes of the elements an entry covers: [begin, begin + size).
struct Span {
  uint64_t begin = 0;
  uint64_t size = 0;
};

// Bytes of `elements` of the entry's type (float32 for an unknown one),
// UINT64_MAX when they do not fit or are no whole q8 or q4 blocks.
uint64_t span_bytes(const ManifestData::TensorMeta& meta, int64_t elements) {
  const std::optional<int64_t> bytes =
      weight_bytes(weight_type_from_name(meta.dtype).value_or(WeightType::kFloat32), elements);
  return bytes ? static_cast<uint64_t>(*bytes) : UINT64_MAX;
}

Span entry_span(uint64_t record_begin, const ManifestData::TensorMeta& meta) {
  if (meta.offset < 0 || meta.numel < 0) return {};
  return {saturating_add(record_begin, span_bytes(meta, meta.offset)), span_bytes(meta, meta.numel)};
}

// Hashes up to `count` bytes at `pos` and how many of them the file holds.
void add_file_bytes(Fnv1a64& hash, const ParallelFileReader& file, uint64_t pos, uint64_t count) {
  char bytes[kSampleBytes];
  const size_t got = file.read(pos, bytes, static_cast<size_t>(count));
  hash.add_number(static_cast<int64_t>(got));
  hash.add_bytes(bytes, got);
}

// The first and last kSampleBytes of the span (all of it when it is shorter
// than both together).
void add_span_samples(Fnv1a64& hash, const ParallelFileReader& file, const Span& span) {
  const uint64_t head = std::min(kSampleBytes, span.size);
  const uint64_t tail = std::min(kSampleBytes, span.size - head);
  add_file_bytes(hash, file, span.begin, head);
  add_file_bytes(hash, file, saturating_add(span.begin, span.size - tail), tail);
}

// File offsets of the data records, looked up once per storage key; -1 for
// a key without a record.
class RecordOffsets {
 public:
  explicit RecordOffsets(PyTorchStreamReader& reader) : reader_(reader) {}
  int64_t of(const std::string& key) {
    const auto known = offsets_.find(key);
    if (known != offsets_.end()) return known->second;
    const std::string record = kDataRecordPrefix + key;
    const int64_t offset =
        reader_.hasRecord(record) ? static_cast<int64_t>(reader_.getRecordOffset(record)) : -1;
    offsets_.emplace(key, offset);
    return offset;
  }

 private:
  PyTorchStreamReader& reader_;
  std::map<std::string, int64_t> offsets_;
};

}  // namespace

std::string archive_fingerprint(const ManifestData& archive) {
  std::shared_ptr<PyTorchStreamReader> reader = archive.reader;
  if (!reader) {
    reader =
        std::make_shared<PyTorchStreamReader>(std::make_shared<ParallelFileReader>(archive.path));
  }
  const ParallelFileReader file(archive.path);
  RecordOffsets record_offsets(*reader);
  const std::map<std::string, ManifestData::TensorMeta> entries(archive.tensors.begin(),
                                                                archive.tensors.end());
  Fnv1a64 hash;
  for (const auto& [name, meta] : entries) {
    hash.add_text(name);
    hash.add_text(meta.storage_key);
    hash.add_number(meta.offset);
    hash.add_numbers(meta.shape);
    hash.add_numbers(meta.stride);
    hash.add_number(meta.numel);
    // Absent for float32, so that the fingerprints of float32 archives stay as they were.
    if (!meta.dtype.empty()) hash.add_text(meta.dtype);
    const int64_t record_begin = record_offsets.of(meta.storage_key);
    hash.add_number(record_begin < 0 ? 0 : 1);
    if (record_begin >= 0) {
      add_span_samples(hash, file, entry_span(static_cast<uint64_t>(record_begin), meta));
    }
  }
  return hash.hex();
}
