#include "manifest_loader/manifest_loader.h"

#include <caffe2/serialize/inline_container.h>
#include <c10/util/Exception.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/log.h"
#include "manifest_loader/manifest_scan.h"
#include "manifest_loader/parallel_file_reader.h"

namespace {

using caffe2::serialize::PyTorchStreamReader;

constexpr const char* kManifestRecordMark = "manifest.json";

// The message of an error, without the backtrace LibTorch attaches to its own.
const char* error_text(const std::exception& error) {
  if (const auto* torch_error = dynamic_cast<const c10::Error*>(&error)) {
    return torch_error->what_without_backtrace();
  }
  return error.what();
}

// Runs `body`; any exception it throws is handed, as text, to `on_error`,
// whose result is returned instead.
template <typename Body, typename OnError>
auto run_guarded(Body body, OnError on_error) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& error) {
    return on_error(error_text(error));
  } catch (...) {
    return on_error("unknown error");
  }
}

std::shared_ptr<PyTorchStreamReader> open_reader(std::shared_ptr<ParallelFileReader> file) {
  return std::make_shared<PyTorchStreamReader>(std::move(file));
}

std::shared_ptr<PyTorchStreamReader> open_reader(const std::string& path) {
  return open_reader(std::make_shared<ParallelFileReader>(path));
}

std::optional<std::string> find_manifest_record(const std::vector<std::string>& records) {
  for (const std::string& record : records) {
    if (record.find(kManifestRecordMark) != std::string::npos) return record;
  }
  return std::nullopt;
}

std::string read_record_text(PyTorchStreamReader& reader, const RecordDirectory& directory,
                             const std::string& record) {
  const auto [bytes, size] = read_checked_record(reader, directory, record);
  return std::string(static_cast<const char*>(bytes.get()), size);
}

// Element count of `shape`, or nullopt when a size is negative or the count
// does not fit 64 bits.
std::optional<int64_t> shape_element_count(const std::vector<int64_t>& shape) {
  for (const int64_t size : shape) {
    if (size < 0) return std::nullopt;
  }
  for (const int64_t size : shape) {
    if (size == 0) return 0;
  }
  int64_t count = 1;
  for (const int64_t size : shape) {
    if (__builtin_mul_overflow(count, size, &count)) return std::nullopt;
  }
  return count;
}

// The entry's type, or nothing (with a line) when the manifest names an unknown one.
std::optional<WeightType> entry_type(const std::string& name, const ManifestData::TensorMeta& meta) {
  const std::optional<WeightType> type = weight_type_from_name(meta.dtype);
  if (!type) log_line("[manifest] Unknown dtype \"%s\" for %s\n", meta.dtype.c_str(), name.c_str());
  return type;
}

// A q8 or q4 entry is a matrix of whole blocks per row.
bool has_block_shape(const ManifestData::TensorMeta& meta) {
  return meta.shape.size() == 2 && meta.shape[1] % Q8_BLOCK == 0;
}

// Byte offset of the entry's first element inside its record when its
// declared elements lie inside a record of `byte_count` bytes and its shape
// holds no more elements than it declares, so that reading the shape's
// elements never reads outside the record; nothing otherwise.
std::optional<int64_t> entry_start_in_record(const ManifestData::TensorMeta& meta, WeightType type,
                                             size_t byte_count) {
  if (meta.offset < 0 || meta.numel < 0) return std::nullopt;
  const std::optional<int64_t> shape_count = shape_element_count(meta.shape);
  if (!shape_count || *shape_count > meta.numel) return std::nullopt;
  if (is_block_type(type) && !has_block_shape(meta)) return std::nullopt;
  const std::optional<int64_t> start = weight_bytes(type, meta.offset);
  const std::optional<int64_t> length = weight_bytes(type, meta.numel);
  int64_t end = 0;
  if (!start || !length || __builtin_add_overflow(*start, *length, &end)) return std::nullopt;
  if (static_cast<uint64_t>(end) > byte_count) return std::nullopt;
  return start;
}

ManifestData* report_load_failure(const char* error) {
  log_line("[manifest] Failed: %s\n", error);
  return nullptr;
}

// The entry's values as a float32 tensor over (float32) or converted from
// (other types) the bytes of a record of `byte_count` bytes, or undefined
// (with the "Data too small" line) when they do not lie inside it.
// `keep_alive` is released when a view is.
at::Tensor view_record(const std::string& name, const ManifestData::TensorMeta& meta,
                       const void* bytes, size_t byte_count, std::function<void(void*)> keep_alive) {
  const std::optional<WeightType> type = entry_type(name, meta);
  if (!type) return at::Tensor();
  const std::optional<int64_t> start = entry_start_in_record(meta, *type, byte_count);
  if (!start) {
    log_line("[manifest] Data too small for %s\n", name.c_str());
    return at::Tensor();
  }
  auto* first = static_cast<uint8_t*>(const_cast<void*>(bytes)) + *start;
  if (*type == WeightType::kFloat32) {
    return at::from_blob(first, meta.shape, std::move(keep_alive), at::TensorOptions().dtype(at::kFloat));
  }
  at::Tensor values = at::empty(meta.shape, at::kFloat);
  dequantise(*type, first, values.numel(), values.data_ptr<float>());
  return values;
}

// The packed matrix of a 2-D float16, q8 or q4 entry over the bytes of its record.
PackedMatrix view_packed(const std::string& name, const ManifestData::TensorMeta& meta,
                         const void* bytes, size_t byte_count, std::function<void(void*)> keep_alive) {
  const std::optional<WeightType> type = entry_type(name, meta);
  if (!type || *type == WeightType::kFloat32 || meta.shape.size() != 2) return {};
  const std::optional<int64_t> start = entry_start_in_record(meta, *type, byte_count);
  if (!start) {
    log_line("[manifest] Data too small for %s\n", name.c_str());
    return {};
  }
  PackedMatrix packed{*type, meta.shape[0], meta.shape[1], {}};
  auto* first = static_cast<uint8_t*>(const_cast<void*>(bytes)) + *start;
  packed.bytes = at::from_blob(first, {packed.rows * packed.row_bytes()}, std::move(keep_alive),
                               at::TensorOptions().dtype(at::kByte));
  return packed;
}

// True for a float32 entry; otherwise prints the line naming its type.
bool is_float32_entry(const std::string& name, const ManifestData::TensorMeta& meta) {
  if (weight_type_from_name(meta.dtype) == WeightType::kFloat32) return true;
  log_line("[manifest] %s is stored as %s, not float32\n", name.c_str(), meta.dtype.c_str());
  return false;
}

// How read_entry hands out the entry.
enum class ReadAs { kFloat32Copy, kFloat32View, kDequantisedCopy };

// Runs `make(bytes, size, keep_alive)` on the named entry's record: its bytes
// in the mapped file when the mapping serves the record, else a copy read
// through the archive's open reader (or a reader of its own when there is
// none); failures print the "Failed to load tensor" line and give `failed`.
template <typename Result, typename Make>
Result with_entry_record(const ManifestData* data, const std::string& name, Result failed,
                         Make make) {
  if (!data) return failed;
  const auto entry = data->tensors.find(name);
  if (entry == data->tensors.end()) return failed;
  return run_guarded(
      [&] {
        const std::string record_name = kDataRecordPrefix + entry->second.storage_key;
        if (data->mapping) {
          if (const std::optional<RecordBytes> mapped = data->mapping->record(record_name)) {
            std::shared_ptr<const MappedArchive> mapping = data->mapping;
            return make(entry->second, mapped->data, mapped->size, [mapping](void*) {});
          }
        }
        std::shared_ptr<PyTorchStreamReader> reader = data->reader;
        if (!reader) reader = open_reader(data->path);
        auto [bytes, size] =
            data->directory ? read_checked_record(*reader, *data->directory, record_name)
                            : reader->getRecord(record_name);
        auto record = std::make_shared<at::DataPtr>(std::move(bytes));
        return make(entry->second, record->get(), size, [record](void*) {});
      },
      [&](const char* error) {
        log_line("[manifest] Failed to load tensor %s: %s\n", name.c_str(), error);
        return failed;
      });
}

// The named entry as a float32 copy of its own or a view of its record;
// entries of other types only as converted copies.
at::Tensor read_entry(const ManifestData* data, const std::string& name, ReadAs as) {
  return with_entry_record(
      data, name, at::Tensor(),
      [&](const ManifestData::TensorMeta& meta, const void* bytes, size_t size,
          std::function<void(void*)> keep_alive) {
        if (as != ReadAs::kDequantisedCopy && !is_float32_entry(name, meta)) return at::Tensor();
        const at::Tensor view = view_record(name, meta, bytes, size, std::move(keep_alive));
        return as != ReadAs::kFloat32View && view.defined() ? view.clone() : view;
      });
}

}  // namespace

at::Tensor manifest_tensor_from_record(const std::string& name,
                                       const ManifestData::TensorMeta& meta, const void* bytes,
                                       size_t byte_count) {
  if (!is_float32_entry(name, meta)) return at::Tensor();
  const at::Tensor view = view_record(name, meta, bytes, byte_count, [](void*) {});
  return view.defined() ? view.clone() : view;
}

ManifestData* manifest_load(const std::string& path) {
  return run_guarded(
      [&]() -> ManifestData* {
        auto file = std::make_shared<ParallelFileReader>(path);
        auto reader = open_reader(file);
        const std::optional<std::string> record = find_manifest_record(reader->getAllRecords());
        if (!record) {
          log_line("[manifest] No manifest.json in %s\n", path.c_str());
          return nullptr;
        }
        auto data = std::make_unique<ManifestData>();
        data->path = path;
        data->directory = std::make_shared<const RecordDirectory>(path, file->size());
        manifest_scan(read_record_text(*reader, *data->directory, *record), data->tensors);
        data->mapping = std::make_shared<const MappedArchive>(path, *file, *reader);
        data->reader = std::move(reader);
        log_line("[manifest] Loaded %zu tensor entries from %s\n", data->tensors.size(),
                 path.c_str());
        return data.release();
      },
      report_load_failure);
}

at::Tensor manifest_get_tensor(const ManifestData* data, const std::string& name) {
  return read_entry(data, name, ReadAs::kFloat32Copy);
}

at::Tensor manifest_view_tensor(const ManifestData* data, const std::string& name) {
  return read_entry(data, name, ReadAs::kFloat32View);
}

at::Tensor manifest_get_dequantised(const ManifestData* data, const std::string& name) {
  return read_entry(data, name, ReadAs::kDequantisedCopy);
}

PackedMatrix manifest_get_packed(const ManifestData* data, const std::string& name) {
  return with_entry_record(data, name, PackedMatrix{},
                           [&](const ManifestData::TensorMeta& meta, const void* bytes, size_t size,
                               std::function<void(void*)> keep_alive) {
                             return view_packed(name, meta, bytes, size, std::move(keep_alive));
                           });
}

bool manifest_is_mapped(const ManifestData* data, const at::Tensor& t) {
  return data && data->mapping && t.defined() && data->mapping->contains(t.data_ptr()) &&
         reinterpret_cast<uintptr_t>(t.data_ptr()) % RECORD_ALIGNMENT == 0;
}

void manifest_free(ManifestData* data) { delete data; }

extern "C" KELM_API ManifestData* manifest_open(const char* path) {
  if (!path) return nullptr;
  return run_guarded([&] { return manifest_load(std::string(path)); }, report_load_failure);
}

extern "C" KELM_API int manifest_count(ManifestData* handle) {
  return handle ? static_cast<int>(handle->tensors.size()) : -1;
}

extern "C" KELM_API void manifest_close(ManifestData* handle) { manifest_free(handle); }
