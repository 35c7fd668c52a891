// UTF-8 decoding that never fails, and the character classes the splitter needs.
#pragma once

#include <cstddef>
#include <string>

namespace kelm_text {

// Stands for a byte that does not start a valid UTF-8 sequence.
constexpr char32_t INVALID_BYTE = 0xFFFD;

struct Character {
  char32_t code;
  size_t length;  // bytes, at least 1
};

// The character starting at byte `at` (< s.size()); an invalid or cut-off sequence yields
// INVALID_BYTE for its first byte alone.
Character character_at(const std::string& s, size_t at);

bool is_space(char32_t c);         // ASCII white space
bool is_space_byte(char c);
bool is_lower_letter(char32_t c);  // Latin, Greek and Cyrillic lower case
bool is_wide(char32_t c);          // CJK, kana, Hangul and full-width forms

}  // namespace kelm_text
