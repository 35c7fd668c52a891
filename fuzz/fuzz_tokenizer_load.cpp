// The vocabulary loader on arbitrary file contents: it fails with -1 or
// yields tables that encode a text.
#include <cstdint>

#include "fuzz_support.h"
#include "tokenizer/tokenizer.h"

using kelm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelm_fuzz::ScratchFile file;
  BPETokenizer tok;
  if (tokenizer_load(&tok, file.hold(data, size).c_str()) != 0) return 0;
  require(!tok.vocab.empty(), "a loaded vocabulary is not empty");
  require(tok.merge_ranks.size() <= tok.merges.size(), "one rank per distinct merge");
  require(!tokenizer_encode(tok, "Hello  World [en] \xc3\xa9", "en").empty(),
          "a loaded tokenizer encodes a text");
  return 0;
}
