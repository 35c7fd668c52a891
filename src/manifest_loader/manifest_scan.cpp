/*
 * Turns manifest text into tensor entries by plain text searches, without building a JSON tree.
 * manifest_scan walks the text from quoted name to quoted name, cuts out the object that follows
 * an entry's name and hands it to parse_entry, which picks the members out with the json_*
 * functions. Those search their text from its start, so member order does not matter, and a
 * missing key gives zero or empty rather than an error. A malformed number throws out of the scan,
 * leaving the entries stored before it in the map.
 */
#include "manifest_loader/manifest_scan.h"

#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The standard white-space class of the "C" locale.
constexpr const char* kWhitespace = " \t\n\v\f\r";
// Characters that may start a number inside an integer array piece.
constexpr const char* kNumberStart = "0123456789-";
// A quoted name holding one of these texts is a member of an entry, never an entry.
const char* const kEntryMemberNames[] = {"storage_key", "offset", "shape"};

// With both quotes in the search text, "offset" does not match inside "byte_offset".
std::string quoted(const std::string& key) { return "\"" + key + "\""; }

// The range excludes `end`, and an empty one counts as white space. In `"a": {` the colon is at 3
// and the brace at 5; the first other character from 4 on is the brace itself, so the result is
// true.
bool is_whitespace_only(const std::string& text, size_t begin, size_t end) {
  const size_t first_other = text.find_first_not_of(kWhitespace, begin);
  return first_other == std::string::npos || first_other >= end;
}

bool names_entry_member(const std::string& name) {
  for (const char* member : kEntryMemberNames) {
    if (name.find(member) != std::string::npos) return true;
  }
  return false;
}

// Position after the colon that follows `"key"`, npos when there is none.
size_t after_key_colon(const std::string& text, const std::string& key) {
  const size_t found = text.find(quoted(key));
  if (found == std::string::npos) return std::string::npos;
  const size_t colon = text.find(':', found);
  return colon == std::string::npos ? colon : colon + 1;
}

// Position of the value after `"key":` with spaces and tabs skipped, npos
// when the key or its colon is missing.
size_t value_start(const std::string& text, const std::string& key) {
  size_t start = after_key_colon(text, key);
  if (start == std::string::npos) return start;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return start;
}

// `object` must hold one entry's text alone, since a key missing here would otherwise be found in
// a later entry. Without "numel" the count is 0, and a shape such as [2, 3] is then refused when
// the tensor is read.
ManifestData::TensorMeta parse_entry(const std::string& object) {
  ManifestData::TensorMeta meta;
  meta.storage_key = json_string_value(object, "storage_key");
  // The element offset is kept as a 32-bit value; wider values wrap.
  meta.offset = static_cast<int32_t>(json_int_value(object, "offset"));
  meta.shape = json_int_array(object, "shape");
  meta.stride = json_int_array(object, "stride");
  meta.numel = json_int_value(object, "numel");
  meta.dtype = json_string_value(object, "dtype");
  return meta;
}

}  // namespace

int64_t json_int_value(const std::string& text, const std::string& key) {
  const size_t start = value_start(text, key);
  // std::stoll stops at the first character after the digits, so the rest of the object may
  // follow: "12, ..." gives 12.
  return start == std::string::npos ? 0 : std::stoll(text.substr(start));
}

double json_number_value(const std::string& text, const std::string& key) {
  const size_t start = value_start(text, key);
  if (start == std::string::npos) return 0;
  double value = 0;
  // std::from_chars skips no white space itself, so value_start must have passed the blanks.
  const std::errc error =
      std::from_chars(text.data() + start, text.data() + text.size(), value).ec;
  if (error == std::errc::result_out_of_range) throw std::out_of_range("json number");
  if (error != std::errc()) throw std::invalid_argument("json number");
  return value;
}

std::string json_string_value(const std::string& text, const std::string& key) {
  const size_t colon_end = after_key_colon(text, key);
  if (colon_end == std::string::npos) return "";
  const size_t open = text.find('"', colon_end);
  if (open == std::string::npos) return "";
  const size_t close = text.find('"', open + 1);
  return close == std::string::npos ? text.substr(open + 1)
                                    : text.substr(open + 1, close - open - 1);
}

std::vector<int64_t> json_int_array(const std::string& text, const std::string& key) {
  std::vector<int64_t> values;
  const size_t found = text.find(quoted(key));
  if (found == std::string::npos) return values;
  const size_t open = text.find('[', found);
  if (open == std::string::npos) return values;
  const size_t close = text.find(']', open);
  if (close == std::string::npos) return values;

  size_t piece_begin = open + 1;
  while (piece_begin <= close) {
    size_t piece_end = text.find(',', piece_begin);
    // The last piece ends at the bracket, not at a comma further on. For "[2, 3]" the pieces are
    // "2" and " 3"; piece_begin then passes `close` and the loop ends. "[]" yields one empty piece
    // and no value.
    if (piece_end == std::string::npos || piece_end > close) piece_end = close;
    const std::string piece = text.substr(piece_begin, piece_end - piece_begin);
    const size_t number = piece.find_first_of(kNumberStart);
    if (number != std::string::npos) values.push_back(std::stoll(piece.substr(number)));
    piece_begin = piece_end + 1;
  }
  return values;
}

void manifest_scan(const std::string& text,
                   std::unordered_map<std::string, ManifestData::TensorMeta>& tensors) {
  size_t pos = 0;
  for (;;) {
    const size_t q1 = text.find('"', pos);
    if (q1 == std::string::npos) return;
    const size_t q2 = text.find('"', q1 + 1);
    if (q2 == std::string::npos) return;
    const std::string name = text.substr(q1 + 1, q2 - q1 - 1);
    const size_t colon = text.find(':', q2);
    if (colon == std::string::npos) return;
    const size_t brace = text.find('{', colon);
    if (brace == std::string::npos) return;

    if (!is_whitespace_only(text, colon + 1, brace) || names_entry_member(name)) {
      // The brace found may belong to a later name, so the scan resumes just after this one. In
      // `"version": 1, "a": {` the first name is skipped because of the text before the brace, and
      // "a" is then accepted.
      pos = q2 + 1;
      continue;
    }
    // The first closing brace ends the entry, so an entry must hold no nested object and no brace
    // inside a string.
    const size_t close = text.find('}', brace);
    if (close == std::string::npos) return;
    tensors.insert_or_assign(name, parse_entry(text.substr(brace, close - brace + 1)));
    // Continuing behind the object keeps its member names from being tried as entries.
    pos = close + 1;
  }
}
