// The name and key checks: a voice name that passes can only ever name a file
// inside the voices folder, and a key matches exactly "Bearer KEY".
// Input: the key, a NUL byte, then the candidate (a name and an Authorization
// header at once).
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "server/auth.h"
#include "server/voice_registry.h"

using kelm_fuzz::require;

namespace {

bool safe_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.front() != '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string key = split == std::string::npos ? "key" : input.substr(0, split);
  const std::string candidate = split == std::string::npos ? input : input.substr(split + 1);
  if (is_valid_voice_name(candidate)) {
    require(candidate.size() <= 64, "names have at most 64 characters");
    require(safe_file_name(candidate), "a valid name stays a plain file name in the folder");
  }
  require(authorization_matches(candidate, key) == (candidate == "Bearer " + key),
          "the header matches exactly 'Bearer KEY'");
  return 0;
}
