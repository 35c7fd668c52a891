// Byte-pair-encoding tokenizer with language tag and "[SPACE]" tokens.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct BPETokenizer {
  std::unordered_map<std::string, int32_t> vocab;
  std::vector<std::pair<std::string, std::string>> merges;
  std::unordered_map<std::string, int32_t> merge_ranks;

  static constexpr int32_t UNK_TOKEN = 1;
};

// Loads a vocabulary JSON file into an empty tokenizer. 0 on success, -1 on failure.
int tokenizer_load(BPETokenizer* tok, const char* path);

// Normalises, tags and encodes text. Never fails; may return an empty list.
std::vector<int32_t> tokenizer_encode(const BPETokenizer& tok, const std::string& text,
                                      const std::string& language);

// tokenizer_encode without its diagnostic line (for counting tokens).
std::vector<int32_t> tokenizer_encode_quietly(const BPETokenizer& tok, const std::string& text,
                                              const std::string& language);

// Whether the vocabulary has the tag of `language` ("zh" stands for "zh-cn").
bool tokenizer_knows_language(const BPETokenizer& tok, const std::string& language);

// The language codes whose tags ("[en]", "[zh-cn]", ...) the vocabulary holds, sorted.
std::vector<std::string> tokenizer_languages(const BPETokenizer& tok);

// Empties all tables; the record stays usable. Null is allowed.
void tokenizer_free(BPETokenizer* tok);
