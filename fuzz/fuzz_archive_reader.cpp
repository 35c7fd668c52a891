// The whole archive reader on arbitrary file contents: opening it and reading
// every entry it lists (in any type, and packed ones as packed bytes) either
// fails quietly or yields tensors of their shape.
#include <ATen/ATen.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "manifest_loader/manifest_loader.h"

using kelm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelm_fuzz::ScratchFile file;
  std::unique_ptr<ManifestData, decltype(&manifest_free)> archive(
      manifest_load(file.hold(data, size)), &manifest_free);
  if (!archive) return 0;
  for (const auto& [name, meta] : archive->tensors) {
    const PackedMatrix packed = manifest_get_packed(archive.get(), name);
    if (packed.defined()) {
      require(meta.shape == std::vector<int64_t>{packed.rows, packed.cols}, "packed as the entry's shape");
      require(packed.bytes.numel() == packed.rows * packed.row_bytes(), "whole packed rows");
      packed.bytes.sum().item<int64_t>();
    }
    const at::Tensor tensor = manifest_get_dequantised(archive.get(), name);
    if (!tensor.defined()) continue;
    require(tensor.sizes().vec() == meta.shape, "the tensor has the entry's shape");
    require(tensor.numel() <= meta.numel, "no more elements than the entry declares");
    // Reads every element, so that a copy from outside the record would be seen.
    tensor.sum().item<float>();
  }
  return 0;
}
