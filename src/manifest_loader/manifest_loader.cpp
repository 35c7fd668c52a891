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
constexpr const char* kDataRecordPrefix = "data/";
constexpr int64_t kBytesPerElement = sizeof(float);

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

std::shared_ptr<PyTorchStreamReader> open_reader(const std::string& path) {
  return std::make_shared<PyTorchStreamReader>(std::make_shared<ParallelFileReader>(path));
}

std::optional<std::string> find_manifest_record(const std::vector<std::string>& records) {
  for (const std::string& record : records) {
    if (record.find(kManifestRecordMark) != std::string::npos) return record;
  }
  return std::nullopt;
}

std::string read_record_text(PyTorchStreamReader& reader, const std::string& record) {
  const auto [bytes, size] = reader.getRecord(record);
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

// True when the entry's declared elements lie inside a record of `byte_count`
// bytes and its shape holds no more elements than it declares, so that
// copying the shape's elements never reads outside the record.
bool entry_fits_record(const ManifestData::TensorMeta& meta, size_t byte_count) {
  if (meta.offset < 0 || meta.numel < 0) return false;
  const std::optional<int64_t> shape_count = shape_element_count(meta.shape);
  if (!shape_count || *shape_count > meta.numel) return false;
  const int64_t record_elements = static_cast<int64_t>(byte_count / kBytesPerElement);
  return meta.numel <= record_elements - meta.offset;
}

ManifestData* report_load_failure(const char* error) {
  log_line("[manifest] Failed: %s\n", error);
  return nullptr;
}

// The entry's tensor over the bytes of a record of `byte_count` bytes, or
// undefined (with the "Data too small" line) when it does not lie inside it.
// `keep_alive` is released when the tensor is.
at::Tensor view_record(const std::string& name, const ManifestData::TensorMeta& meta,
                       const void* bytes, size_t byte_count, std::function<void(void*)> keep_alive) {
  if (!entry_fits_record(meta, byte_count)) {
    log_line("[manifest] Data too small for %s\n", name.c_str());
    return at::Tensor();
  }
  auto* first = static_cast<char*>(const_cast<void*>(bytes)) + meta.offset * kBytesPerElement;
  return at::from_blob(first, meta.shape, std::move(keep_alive), at::TensorOptions().dtype(at::kFloat));
}

// The named entry read through the archive's open reader (or a reader of its
// own when there is none), as a copy of its own or as a view of its record;
// failures print the "Failed to load tensor" line and give an undefined tensor.
at::Tensor read_entry(const ManifestData* data, const std::string& name, bool own_copy) {
  if (!data) return at::Tensor();
  const auto entry = data->tensors.find(name);
  if (entry == data->tensors.end()) return at::Tensor();
  return run_guarded(
      [&] {
        std::shared_ptr<PyTorchStreamReader> reader = data->reader;
        if (!reader) reader = open_reader(data->path);
        auto [bytes, size] = reader->getRecord(kDataRecordPrefix + entry->second.storage_key);
        auto record = std::make_shared<at::DataPtr>(std::move(bytes));
        const at::Tensor view =
            view_record(name, entry->second, record->get(), size, [record](void*) {});
        return own_copy && view.defined() ? view.clone() : view;
      },
      [&](const char* error) {
        log_line("[manifest] Failed to load tensor %s: %s\n", name.c_str(), error);
        return at::Tensor();
      });
}

}  // namespace

at::Tensor manifest_tensor_from_record(const std::string& name,
                                       const ManifestData::TensorMeta& meta, const void* bytes,
                                       size_t byte_count) {
  const at::Tensor view = view_record(name, meta, bytes, byte_count, [](void*) {});
  return view.defined() ? view.clone() : view;
}

ManifestData* manifest_load(const std::string& path) {
  return run_guarded(
      [&]() -> ManifestData* {
        auto reader = open_reader(path);
        const std::optional<std::string> record = find_manifest_record(reader->getAllRecords());
        if (!record) {
          log_line("[manifest] No manifest.json in %s\n", path.c_str());
          return nullptr;
        }
        auto data = std::make_unique<ManifestData>();
        data->path = path;
        manifest_scan(read_record_text(*reader, *record), data->tensors);
        data->reader = std::move(reader);
        log_line("[manifest] Loaded %zu tensor entries from %s\n", data->tensors.size(),
                 path.c_str());
        return data.release();
      },
      report_load_failure);
}

at::Tensor manifest_get_tensor(const ManifestData* data, const std::string& name) {
  return read_entry(data, name, /*own_copy=*/true);
}

at::Tensor manifest_view_tensor(const ManifestData* data, const std::string& name) {
  return read_entry(data, name, /*own_copy=*/false);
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
