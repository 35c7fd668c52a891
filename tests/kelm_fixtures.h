// Small vocabulary and archive files for the library-level tests.
#pragma once

#include <string>

#include "manifest_loader/archive_writer.h"
#include "test_support.h"

namespace kelm_test {

// A minimal tokenizer vocabulary file.
inline std::string tiny_vocab() {
  const std::string path = temp_path("tiny_vocab.json");
  write_file(path, R"({"model": {"vocab": {"[en]": 3, "[SPACE]": 2, "a": 20, "b": 21},
                       "merges": ["a b"]}})");
  return path;
}

// An archive holding only "mel_stats" of the given sizes, or nothing at all.
inline std::string stats_archive(const std::string& name, std::vector<int64_t> sizes, bool with_stats) {
  const std::string path = temp_path(name);
  ArchiveWriter writer(path);
  if (with_stats) writer.add("mel_stats", at::ones(sizes));
  writer.finish();
  return path;
}

}  // namespace kelm_test
