// The name and key checks: a voice name that passes can only ever name a file
// inside the voices folder, and a key matches exactly "Bearer KEY" (the
// scheme in any case).
// Input: the key, a NUL byte, then the candidate (a name and an Authorization
// header at once).
#include <cctype>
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

// "Bearer " in any case, then exactly the key.
bool is_bearer_header(const std::string& header, const std::string& key) {
  const std::string scheme = "bearer ";
  if (header.size() != scheme.size() + key.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return false;
  }
  return header.compare(scheme.size(), std::string::npos, key) == 0;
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
  require(authorization_matches(candidate, key) == is_bearer_header(candidate, key),
          "the header matches exactly 'Bearer KEY', the scheme in any case");
  return 0;
}
