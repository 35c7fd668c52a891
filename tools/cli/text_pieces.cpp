#include "cli/text_pieces.h"

#include <cstring>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_sentence(char c) { return std::strchr(".!?;", c) != nullptr; }

std::string trimmed(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && is_space(s[begin])) ++begin;
  while (end > begin && is_space(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// Largest cut <= limit that does not split a UTF-8 character.
size_t character_boundary(const std::string& s, size_t limit) {
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut > 0 ? cut : limit;
}

void add_piece(std::vector<std::string>& pieces, const std::string& piece) {
  std::string t = trimmed(piece);
  if (!t.empty()) pieces.push_back(t);
}

void split_long(std::vector<std::string>& pieces, std::string sentence, size_t max_bytes) {
  while (sentence.size() > max_bytes) {
    size_t cut = sentence.rfind(',', max_bytes - 1);
    if (cut != std::string::npos) {
      ++cut;  // keep the comma with the first part
    } else if ((cut = sentence.rfind(' ', max_bytes)) == std::string::npos || cut == 0) {
      cut = character_boundary(sentence, max_bytes);
    }
    add_piece(pieces, sentence.substr(0, cut));
    sentence = trimmed(sentence.substr(cut));
  }
  add_piece(pieces, sentence);
}

}  // namespace

std::vector<std::string> split_text(const std::string& text, size_t max_bytes) {
  std::vector<std::string> pieces;
  std::string sentence;
  for (size_t i = 0; i < text.size(); ++i) {
    sentence += text[i];
    const bool at_end = i + 1 == text.size() || is_space(text[i + 1]);
    if (ends_sentence(text[i]) && at_end) {
      split_long(pieces, sentence, max_bytes);
      sentence.clear();
    }
  }
  split_long(pieces, sentence, max_bytes);
  return pieces;
}
