// The whole archive reader on arbitrary file contents: opening it and reading
// every entry it lists either fails quietly or yields tensors of their shape.
#include <ATen/ATen.h>

#include <cstdint>
#include <memory>

#include "fuzz_support.h"
#include "manifest_loader/manifest_loader.h"

using kelm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelm_fuzz::ScratchFile file;
  std::unique_ptr<ManifestData, decltype(&manifest_free)> archive(
      manifest_load(file.hold(data, size)), &manifest_free);
  if (!archive) return 0;
  for (const auto& [name, meta] : archive->tensors) {
    const at::Tensor tensor = manifest_get_tensor(archive.get(), name);
    if (!tensor.defined()) continue;
    require(tensor.sizes().vec() == meta.shape, "the tensor has the entry's shape");
    require(tensor.numel() <= meta.numel, "no more elements than the entry declares");
    // Reads every element, so that a copy from outside the record would be seen.
    tensor.sum().item<float>();
  }
  return 0;
}
