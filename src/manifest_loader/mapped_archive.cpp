#include "manifest_loader/mapped_archive.h"

#include <sys/mman.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "diagnostics/log.h"
#include "manifest_loader/zip_names.h"

namespace {

using caffe2::serialize::PyTorchStreamReader;

// Where a stored record's bytes lie in the file.
struct StoredRecord {
  std::string name;
  size_t start;
  size_t size;
};

bool is_stored(const zip_stat_t& entry) {
  constexpr zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE |
                                  ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  return (entry.valid & needed) == needed && entry.comp_method == ZIP_CM_STORE &&
         entry.encryption_method == ZIP_EM_NONE && entry.size == entry.comp_size;
}

// The records stored uncompressed at an aligned start that lie inside a file
// of `file_size` bytes; throws std::runtime_error when the zip directory cannot be read.
std::vector<StoredRecord> stored_records(const std::string& path, size_t file_size,
                                         PyTorchStreamReader& reader) {
  int code = 0;
  const std::unique_ptr<zip_t, ZipDiscard> directory(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!directory) throw std::runtime_error(zip_open_error(code));
  std::vector<StoredRecord> records;
  const zip_int64_t entries = zip_get_num_entries(directory.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t entry;
    if (zip_stat_index(directory.get(), static_cast<zip_uint64_t>(i), 0, &entry) != 0 ||
        !is_stored(entry)) {
      continue;
    }
    const std::string name = record_name(entry.name);
    if (name.empty() || !reader.hasRecord(name)) continue;
    size_t start = 0;
    try {
      start = reader.getRecordOffset(name);
    } catch (const std::exception&) {
      continue;  // a damaged local header: the record is read the usual way
    }
    if (start % RECORD_ALIGNMENT != 0 || start > file_size || entry.size > file_size - start) {
      continue;
    }
    records.push_back({name, start, static_cast<size_t>(entry.size)});
  }
  return records;
}

}  // namespace

MappedArchive::MappedArchive(const std::string& path, const ParallelFileReader& file,
                             PyTorchStreamReader& reader) {
  std::vector<StoredRecord> records;
  try {
    records = stored_records(path, file.size(), reader);
  } catch (const std::exception& error) {
    log_line("[manifest] Cannot list the records of %s (%s): they are copied\n", path.c_str(),
             error.what());
    return;
  }
  if (records.empty()) return;
  void* base = mmap(nullptr, file.size(), PROT_READ, MAP_SHARED, file.descriptor(), 0);
  if (base == MAP_FAILED) {
    log_line("[manifest] Cannot map %s (%s): its records are copied\n", path.c_str(),
             std::strerror(errno));
    return;
  }
  // Every weight is used by the first synthesis: start reading the file
  // into the page cache now, in the background, instead of page by page when
  // the threads first touch it (a no-op when it is cached already).
  madvise(base, file.size(), MADV_WILLNEED);
  base_ = static_cast<uint8_t*>(base);
  size_ = file.size();
  for (const StoredRecord& record : records) {
    stored_[record.name] = {base_ + record.start, record.size};
  }
}

MappedArchive::~MappedArchive() {
  if (base_) munmap(base_, size_);
}

std::optional<RecordBytes> MappedArchive::record(const std::string& name) const {
  const auto found = stored_.find(name);
  if (found == stored_.end()) return std::nullopt;
  return found->second;
}

bool MappedArchive::contains(const void* address) const {
  const auto* byte = static_cast<const uint8_t*>(address);
  return base_ && byte >= base_ && byte < base_ + size_;
}
