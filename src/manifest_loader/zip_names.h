// Helpers for reading an archive's zip directory with libzip.
#pragma once

#include <zip.h>

#include <cstring>
#include <string>

// The stream reader's name of a zip entry: the entry's name without the
// archive's top-level folder; empty for an entry outside any folder.
inline std::string record_name(const char* entry_name) {
  const char* slash = std::strchr(entry_name, '/');
  return slash ? std::string(slash + 1) : std::string();
}

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

// libzip's text for the error `code` of zip_open.
inline std::string zip_open_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}
