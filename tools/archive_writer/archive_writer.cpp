/*
 * Converts tensors to packed float32, streams their bytes into numbered records of a zip archive,
 * and gathers one JSON object per tensor in memory. Tensor data goes to the writer as soon as it
 * is added, while the manifest is put together from the gathered entries only in finish(). Entries
 * must therefore be added, and the manifest record named, before finish() runs.
 */
#include "archive_writer/archive_writer.h"

#include <sstream>

namespace kelm_tools {

namespace {

std::string int_list_json(at::IntArrayRef values) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  out << "]";
  return out.str();
}

// The packed layout matters twice: write_data_record() takes numel() floats straight from
// data_ptr(), and add_entry() records the strides of that same layout.
at::Tensor as_float32(const at::Tensor& t) {
  return t.to(at::kFloat).contiguous();
}

}  // namespace

ArchiveWriter::ArchiveWriter(const std::string& path)
    : writer_(std::make_unique<caffe2::serialize::PyTorchStreamWriter>(path)) {}

ArchiveWriter::~ArchiveWriter() {
  try {
    finish();
  } catch (...) {
    // A destructor must not throw; an unfinished archive is simply incomplete.
  }
}

std::string ArchiveWriter::write_data_record(const at::Tensor& flat) {
  const std::string key = std::to_string(next_key_++);
  const size_t bytes = static_cast<size_t>(flat.numel()) * sizeof(float);
  writer_->writeRecord("data/" + key, flat.data_ptr<float>(), bytes);
  // Counts tensor records only; raw records and the manifest are left out.
  data_bytes_ += bytes;
  return key;
}

void ArchiveWriter::add_entry(const std::string& name, const std::string& key, int64_t offset,
                              const at::Tensor& tensor) {
  std::ostringstream entry;
  entry << "{\"storage_key\": \"" << key << "\", \"offset\": " << offset
        << ", \"shape\": " << int_list_json(tensor.sizes())
        << ", \"stride\": " << int_list_json(tensor.strides()) << ", \"numel\": " << tensor.numel()
        << "}";
  add_raw_entry(name, entry.str());
}

void ArchiveWriter::add(const std::string& name, const at::Tensor& tensor) {
  const at::Tensor t = as_float32(tensor);
  add_entry(name, write_data_record(t), 0, t);
}

void ArchiveWriter::add_shared(const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  std::vector<at::Tensor> flats;
  for (const auto& item : tensors) flats.push_back(as_float32(item.second).reshape({-1}));
  const std::string key = write_data_record(at::cat(flats));
  // Offsets count elements, not bytes: tensors of shape [2, 3] and [4] share one 40-byte record
  // and get offsets 0 and 6.
  int64_t offset = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    add_entry(tensors[i].first, key, offset, as_float32(tensors[i].second));
    offset += flats[i].numel();
  }
}

void ArchiveWriter::add_raw_record(const std::string& record_name, const std::string& bytes) {
  writer_->writeRecord(record_name, bytes.data(), bytes.size());
}

void ArchiveWriter::add_raw_entry(const std::string& name, const std::string& entry_json) {
  entries_.push_back("  \"" + name + "\": " + entry_json);
}

void ArchiveWriter::finish() {
  // The destructor calls this again after an explicit finish(); the finalized check turns that
  // second call into nothing.
  if (!writer_ || writer_->finalized()) return;
  if (!manifest_record_.empty()) {
    std::string manifest = "{\n";
    for (size_t i = 0; i < entries_.size(); ++i) {
      // JSON allows no comma after the last entry; with no entries the manifest is just the two
      // braces.
      manifest += entries_[i] + (i + 1 < entries_.size() ? ",\n" : "\n");
    }
    manifest += "}\n";
    writer_->writeRecord(manifest_record_, manifest.data(), manifest.size());
  }
  writer_->writeEndOfFile();
}

}  // namespace kelm_tools
