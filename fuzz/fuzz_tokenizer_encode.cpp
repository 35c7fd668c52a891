// Encoding arbitrary text in an arbitrary language with the small test
// vocabulary: never fails, and every id is the unknown id or from the vocabulary.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_support.h"
#include "tokenizer/tokenizer.h"

using kelm_fuzz::require;

namespace {

const BPETokenizer& test_tokenizer() {
  static const BPETokenizer tok = [] {
    BPETokenizer loaded;
    if (tokenizer_load(&loaded, KELM_FUZZ_VOCAB) != 0) std::abort();
    return loaded;
  }();
  return tok;
}

const std::unordered_set<int32_t>& known_ids() {
  static const std::unordered_set<int32_t> ids = [] {
    std::unordered_set<int32_t> all{BPETokenizer::UNK_TOKEN};
    for (const auto& entry : test_tokenizer().vocab) all.insert(entry.second);
    return all;
  }();
  return ids;
}

}  // namespace

// Input: language code, a NUL byte, then the text; without a NUL all of it is
// text in "en".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string language = split == std::string::npos ? "en" : input.substr(0, split);
  const std::string text = split == std::string::npos ? input : input.substr(split + 1);
  const std::vector<int32_t> ids = tokenizer_encode(test_tokenizer(), text, language);
  require(!ids.empty(), "the language tag always yields an id");
  for (const int32_t id : ids) require(known_ids().count(id) == 1, "ids come from the vocabulary");
  return 0;
}
