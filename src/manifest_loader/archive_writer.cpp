/*
 * Writes tensors into a PyTorch zip archive together with a JSON manifest that says where each one
 * lies. The add methods write their data records at once but only collect manifest entries in
 * memory; finish() writes the manifest, ends the archive and closes the file. Write errors are
 * remembered in write_errno_ and thrown by finish(), so callers must call it themselves: the
 * destructor swallows them. write_archive_replacing does this on a temporary file and renames it
 * over the target.
 */
#include "manifest_loader/archive_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace {

using caffe2::serialize::PyTorchStreamWriter;

std::string int_list_json(at::IntArrayRef values) {
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  out << "]";
  return out.str();
}

// The writers below read values through a flat data pointer, which needs float32 values in
// contiguous order.
at::Tensor as_float32(const at::Tensor& t) { return t.to(at::kFloat).contiguous(); }

std::runtime_error file_error(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

ArchiveWriter::ArchiveWriter(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw file_error("cannot create " + path, errno);
  try {
    // The callback captures this, so the object must stay at its address while writer_ exists.
    writer_ = std::make_unique<PyTorchStreamWriter>(
        [this](const void* bytes, size_t count) { return write_bytes(bytes, count); });
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    close_file();
    throw;
  }
}

ArchiveWriter::~ArchiveWriter() {
  try {
    finish();
  } catch (...) {
    // A destructor must not throw; an unfinished archive is simply incomplete.
  }
  // The stream writer goes before the descriptor, as it may still write while being destroyed.
  writer_.reset();
  close_file();
}

size_t ArchiveWriter::write_bytes(const void* bytes, size_t count) {
  const char* next = static_cast<const char*>(bytes);
  size_t left = count;
  // Continues after short writes: if 60 of 100 bytes are taken, next moves on by 60 and left
  // becomes 40. An interrupted call is retried. After the first error the loop is skipped for
  // later calls too.
  while (write_errno_ == 0 && left > 0) {
    const ssize_t written = ::write(fd_, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      write_errno_ = written < 0 ? errno : EIO;
      break;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  // Reports the full count even after a failure; finish() raises the stored error.
  return count;
}

void ArchiveWriter::close_file() {
  if (fd_ < 0) return;
  // close can report a delayed write error; it is kept only if no earlier one is stored.
  if (::close(fd_) != 0 && write_errno_ == 0) write_errno_ = errno;
  fd_ = -1;
}

std::string ArchiveWriter::write_bytes_record(const void* bytes, size_t count) {
  const std::string key = std::to_string(next_key_++);
  writer_->writeRecord("data/" + key, bytes, count);
  data_bytes_ += count;
  return key;
}

std::string ArchiveWriter::write_data_record(const at::Tensor& flat) {
  return write_bytes_record(flat.data_ptr<float>(), static_cast<size_t>(flat.numel()) * sizeof(float));
}

void ArchiveWriter::add_entry(const std::string& name, const std::string& key, int64_t offset,
                              const at::Tensor& tensor, WeightType type) {
  std::ostringstream entry;
  entry << "{\"storage_key\": \"" << key << "\", \"offset\": " << offset
        << ", \"shape\": " << int_list_json(tensor.sizes())
        << ", \"stride\": " << int_list_json(tensor.strides()) << ", \"numel\": " << tensor.numel();
  // Float32 entries carry no dtype, which readers take as float32.
  if (type != WeightType::kFloat32) entry << ", \"dtype\": \"" << weight_type_name(type) << "\"";
  entry << "}";
  add_raw_entry(name, entry.str());
}

void ArchiveWriter::add(const std::string& name, const at::Tensor& tensor) {
  const at::Tensor t = as_float32(tensor);
  add_entry(name, write_data_record(t), 0, t);
}

void ArchiveWriter::add(const std::string& name, const at::Tensor& matrix, WeightType type) {
  if (type == WeightType::kFloat32) return add(name, matrix);
  const at::Tensor t = as_float32(matrix);
  if (t.dim() != 2) throw std::invalid_argument(name + ": only matrices are packed");
  const std::optional<int64_t> row_bytes = weight_bytes(type, t.size(1));
  if (!row_bytes) throw std::invalid_argument(name + ": rows are no whole " + weight_type_name(type) + " blocks");
  // Rows are packed one after another. A 2 x 3 float16 matrix has 6-byte rows and takes 12 bytes;
  // row 1 starts at byte 6, and its last value at byte 10.
  std::vector<uint8_t> bytes(static_cast<size_t>(t.size(0) * *row_bytes));
  const float* values = t.data_ptr<float>();
  for (int64_t r = 0; r < t.size(0); ++r) {
    const float* row = values + r * t.size(1);
    uint8_t* out = bytes.data() + r * *row_bytes;
    if (type == WeightType::kQ8) {
      quantise_row_q8(row, t.size(1), out);
    } else if (type == WeightType::kQ4) {
      quantise_row_q4(row, t.size(1), out);
    } else {
      for (int64_t j = 0; j < t.size(1); ++j) {
        const uint16_t half = float_to_half(row[j]);
        std::memcpy(out + 2 * j, &half, sizeof half);
      }
    }
  }
  // Shape, stride and numel describe the unpacked matrix in elements, not the stored bytes.
  add_entry(name, write_bytes_record(bytes.data(), bytes.size()), 0, t, type);
}

void ArchiveWriter::add_shared(const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  std::vector<at::Tensor> flats;
  for (const auto& item : tensors) flats.push_back(as_float32(item.second).reshape({-1}));
  // An empty list throws in at::cat, before a record is written.
  const std::string key = write_data_record(at::cat(flats));
  int64_t offset = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    add_entry(tensors[i].first, key, offset, as_float32(tensors[i].second));
    // Offsets count elements, not bytes: tensors of 6 and 4 values get offsets 0 and 6 in the same
    // record.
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
  // A closed file makes a repeated call, such as the destructor's, do nothing.
  if (fd_ < 0) return;
  if (!writer_->finalized()) {
    if (!manifest_record_.empty()) {
      std::string manifest = "{\n";
      for (size_t i = 0; i < entries_.size(); ++i) {
        manifest += entries_[i] + (i + 1 < entries_.size() ? ",\n" : "\n");
      }
      manifest += "}\n";
      writer_->writeRecord(manifest_record_, manifest.data(), manifest.size());
    }
    writer_->writeEndOfFile();
  }
  // Closed before the check so that an error from close is thrown as well.
  close_file();
  if (write_errno_ != 0) throw file_error("cannot write " + path_, write_errno_);
}

void write_archive_replacing(const std::string& path,
                             const std::function<void(ArchiveWriter&)>& fill) {
  // Threads writing the same path would share the temporary file.
  static std::mutex one_writer;
  const std::lock_guard<std::mutex> lock(one_writer);
  // The temporary file sits beside the target because rename cannot cross file systems; the
  // process id keeps processes apart. A failed write leaves an existing target untouched.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  try {
    ArchiveWriter writer(temp);
    fill(writer);
    writer.finish();
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(temp.c_str());
    throw file_error("cannot rename " + temp + " to " + path, error);
  }
}
