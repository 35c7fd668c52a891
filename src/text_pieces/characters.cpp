/*
 * Decodes UTF-8 one character at a time and sorts code points into classes by range tables.
 * character_at looks up the lead byte in LEAD_BYTES, then checks the bytes behind it before adding
 * six bits from each. The class tests take a decoded code, except is_space_byte, which works on a
 * raw byte. Nothing keeps state between calls.
 */
#include "text_pieces/characters.h"

namespace kelm_text {
namespace {

struct LeadByte {
  unsigned char first, last;  // range of lead bytes
  size_t length;
  unsigned char second_min, second_max;  // allowed second byte (excludes overlong forms,
                                         // surrogates and code points above U+10FFFF)
};

constexpr LeadByte LEAD_BYTES[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

struct Range {
  char32_t first, last;
};

constexpr Range LOWER_LETTERS[] = {
    {U'a', U'z'}, {0x00DF, 0x00F6}, {0x00F8, 0x00FF}, {0x03AC, 0x03CE}, {0x0430, 0x045F},
};

constexpr Range WIDE_CHARACTERS[] = {
    {0x1100, 0x115F},  {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},  {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x3FFFD},
};

template <size_t N>
bool in_ranges(char32_t c, const Range (&ranges)[N]) {
  for (const Range& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

const LeadByte* lead_byte(unsigned char byte) {
  for (const LeadByte& lead : LEAD_BYTES) {
    if (byte >= lead.first && byte <= lead.last) return &lead;
  }
  return nullptr;
}

bool continues(unsigned char byte, unsigned char min, unsigned char max) {
  return byte >= min && byte <= max;
}

}  // namespace

Character character_at(const std::string& s, size_t at) {
  const unsigned char first = static_cast<unsigned char>(s[at]);
  if (first < 0x80) return {first, 1};
  // Has length 1 even for a broken longer sequence, so a caller that advances by the length keeps
  // moving and tries again at the very next byte.
  const Character invalid{INVALID_BYTE, 1};
  const LeadByte* lead = lead_byte(first);
  if (!lead || at + lead->length > s.size()) return invalid;
  // The mask keeps the payload bits of the lead byte. For E2 80 A6 it is 0x7F >> 3 = 0x0F, and
  // code goes from 0x2 to 0x80 to 0x2026.
  char32_t code = first & (0x7F >> lead->length);
  for (size_t k = 1; k < lead->length; ++k) {
    const unsigned char byte = static_cast<unsigned char>(s[at + k]);
    const bool ok = k == 1 ? continues(byte, lead->second_min, lead->second_max)
                           : continues(byte, 0x80, 0xBF);
    if (!ok) return invalid;
    code = (code << 6) | (byte & 0x3F);
  }
  return {code, lead->length};
}

bool is_space(char32_t c) { return c == U' ' || (c >= U'\t' && c <= U'\r'); }

// The cast keeps bytes from 0x80 up out of the negative range. They are never white space, so a
// scan by bytes cannot stop inside a multi-byte character.
bool is_space_byte(char c) { return is_space(static_cast<unsigned char>(c)); }

bool is_lower_letter(char32_t c) { return in_ranges(c, LOWER_LETTERS); }

bool is_wide(char32_t c) { return in_ranges(c, WIDE_CHARACTERS); }

}  // namespace kelm_text
