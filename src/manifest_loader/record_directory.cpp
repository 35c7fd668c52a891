/*
 * Checks the sizes zip entries claim before their records are read. The constructor walks the zip
 * directory once and keeps, under each record name, the claimed size and the most its stored bytes
 * could yield. read_checked_record consults that table first, so an oversized claim throws before
 * getRecord is called.
 */
#include "manifest_loader/record_directory.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "manifest_loader/zip_names.h"

namespace {

// Deflate expands its input at most about 1032 times; a few bytes of headroom
// cover the smallest streams.
constexpr uint64_t DEFLATE_MOST_EXPANSION = 1032;
constexpr uint64_t DEFLATE_HEADROOM = 1024;

}  // namespace

RecordDirectory::RecordDirectory(const std::string& path, size_t file_size) {
  int code = 0;
  const std::unique_ptr<zip_t, ZipDiscard> directory(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!directory)
    throw std::runtime_error("its zip directory cannot be read (" + zip_open_error(code) + ")");
  const zip_int64_t count = zip_get_num_entries(directory.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t entry;
    constexpr zip_uint64_t needed = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE |
                                    ZIP_STAT_COMP_METHOD;
    if (zip_stat_index(directory.get(), static_cast<zip_uint64_t>(i), 0, &entry) != 0 ||
        (entry.valid & needed) != needed) {
      continue;
    }
    // Capped at the file's size, so that an entry cannot raise its own limit by claiming more
    // compressed bytes than the file has: 5000 claimed in a 1000-byte file count as 1000.
    const uint64_t stored = std::min<uint64_t>(entry.comp_size, file_size);
    // A compressed entry of 100 bytes may claim up to 100 * 1032 + 1024 = 104224 bytes.
    const uint64_t most = entry.comp_method == ZIP_CM_STORE
                              ? stored
                              : stored * DEFLATE_MOST_EXPANSION + DEFLATE_HEADROOM;
    entries_[record_name(entry.name)] = {entry.size, most};
  }
}

void RecordDirectory::check_size(const std::string& record) const {
  const auto found = entries_.find(record);
  // A name with no entry passes as well and is left to the reader.
  if (found == entries_.end() || found->second.size <= found->second.most) return;
  throw std::runtime_error("record " + record + " claims " + std::to_string(found->second.size) +
                           " bytes, more than the archive can hold");
}

std::tuple<at::DataPtr, size_t> read_checked_record(caffe2::serialize::PyTorchStreamReader& reader,
                                                    const RecordDirectory& directory,
                                                    const std::string& record) {
  directory.check_size(record);
  return reader.getRecord(record);
}
