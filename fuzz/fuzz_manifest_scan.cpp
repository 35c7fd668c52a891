// The manifest scanner and its integer readers on arbitrary text: the only
// failures allowed are the documented conversion errors.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "fuzz_support.h"
#include "manifest_loader/manifest_scan.h"

namespace {

const char* const kKeys[] = {"offset", "numel", "shape", "stride"};

// Runs `body`; a malformed number may only surface as std::invalid_argument or
// std::out_of_range (anything else escapes and stops the fuzzer).
template <typename Body>
void allowing_conversion_errors(Body body) {
  try {
    body();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  allowing_conversion_errors([&] {
    std::unordered_map<std::string, ManifestData::TensorMeta> tensors;
    manifest_scan(text, tensors);
    for (const auto& entry : tensors) {
      kelm_fuzz::require(text.find("\"" + entry.first + "\"") != std::string::npos,
                         "every entry name is quoted in the text");
    }
  });
  for (const char* key : kKeys) {
    allowing_conversion_errors([&] { json_int_value(text, key); });
    allowing_conversion_errors([&] { json_int_array(text, key); });
  }
  return 0;
}
