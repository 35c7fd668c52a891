#include "text_pieces/break_points.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "text_pieces/characters.h"

namespace kelm_text {
namespace {

constexpr char32_t ELLIPSIS = 0x2026;

// Sentence ends that need white space (or the end of the text) behind them.
constexpr char32_t SPACED_SENTENCE_ENDS[] = {U'.', U'!', U'?', U';', ELLIPSIS};
// CJK and full-width sentence ends: 。！？；｡
constexpr char32_t UNSPACED_SENTENCE_ENDS[] = {0x3002, 0xFF01, 0xFF1F, 0xFF1B, 0xFF61};
// Closing quotes and brackets, which stay with the sentence or clause they close.
constexpr char32_t CLOSERS[] = {U'"',   U'\'',  U')',    U']',    U'}',    0x201D,
                                0x2019, 0x00BB, 0x203A, 0x300D, 0x300F, 0xFF09,
                                0x3011, 0x300B, 0x3009, 0xFF3D};
// Clause marks that need white space behind them, so that "3,000" or "10:30" stay whole.
constexpr char32_t SPACED_CLAUSE_MARKS[] = {U',', U';', U':'};
// Dashes and CJK clause marks: – — 、，：；
constexpr char32_t UNSPACED_CLAUSE_MARKS[] = {0x2013, 0x2014, 0x3001, 0xFF0C, 0xFF1A, 0xFF1B};

struct Abbreviation {
  const char* word;  // without its final period
  bool any_case;     // false for those that are also common words ("no.", "fig.")
};

// Words whose period does not end a sentence.
constexpr Abbreviation ABBREVIATIONS[] = {
    {"Mr", true},  {"Mrs", true}, {"Ms", true},  {"Dr", true},  {"Prof", true},  {"Sr", true},
    {"Jr", true},  {"St", true},  {"vs", true},  {"etc", true}, {"e.g", true},   {"i.e", true},
    {"a.m", true}, {"p.m", true}, {"No", false}, {"Inc", true}, {"Ltd", true},   {"Co", false},
    {"Mt", true},  {"Fig", false}, {"approx", true},
};

template <size_t N>
bool is_one_of(char32_t c, const char32_t (&set)[N]) {
  return std::find(std::begin(set), std::end(set), c) != std::end(set);
}

bool is_sentence_end(char32_t c) {
  return is_one_of(c, SPACED_SENTENCE_ENDS) || is_one_of(c, UNSPACED_SENTENCE_ENDS);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

size_t skip_closers(const std::string& s, size_t at) {
  while (at < s.size()) {
    const Character c = character_at(s, at);
    if (!is_one_of(c.code, CLOSERS)) break;
    at += c.length;
  }
  return at;
}

// A run of sentence-end marks ("?!", "...", "。") and the closers behind it.
struct EndRun {
  size_t end = 0;
  size_t marks = 0;
  size_t periods = 0;
  bool ellipsis = false;  // "…" or two or more periods
  bool unspaced = false;  // holds a CJK end
};

EndRun scan_end_run(const std::string& s, size_t at) {
  EndRun run;
  while (at < s.size()) {
    const Character c = character_at(s, at);
    if (!is_sentence_end(c.code)) break;
    ++run.marks;
    run.periods += c.code == U'.';
    run.ellipsis |= c.code == ELLIPSIS;
    run.unspaced |= is_one_of(c.code, UNSPACED_SENTENCE_ENDS);
    at += c.length;
  }
  run.ellipsis |= run.periods >= 2;
  run.end = skip_closers(s, at);
  return run;
}

// The letters and inner periods just before `period` when they stand as a word of their own.
std::string word_before(const std::string& s, size_t period) {
  size_t begin = period;
  while (begin > 0 && (is_ascii_letter(s[begin - 1]) || s[begin - 1] == '.')) --begin;
  const bool stands_alone = begin == 0 || static_cast<unsigned char>(s[begin - 1]) < 0x80;
  return stands_alone ? s.substr(begin, period - begin) : std::string();
}

bool same_word(const std::string& word, const Abbreviation& abbreviation) {
  const std::string expected = abbreviation.word;
  if (!abbreviation.any_case) return word == expected;
  return word.size() == expected.size() &&
         std::equal(word.begin(), word.end(), expected.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool is_abbreviation(const std::string& word) {
  return std::any_of(std::begin(ABBREVIATIONS), std::end(ABBREVIATIONS),
                     [&](const Abbreviation& a) { return same_word(word, a); });
}

bool is_initial(const std::string& word) {
  return word.size() == 1 && word[0] >= 'A' && word[0] <= 'Z';
}

bool next_word_is_lower_case(const std::string& s, size_t at) {
  while (at < s.size() && is_space_byte(s[at])) ++at;
  return at < s.size() && is_lower_letter(character_at(s, at).code);
}

// Whether the run of end marks starting at `mark` ends a sentence. A period inside a number
// ("3.14") has no white space behind it, so it never gets this far as an end.
bool ends_sentence(const std::string& s, size_t mark, const EndRun& run) {
  if (run.unspaced || run.end == s.size()) return true;
  const Character next = character_at(s, run.end);
  if (!is_space(next.code)) return run.ellipsis && is_wide(next.code);
  if (run.ellipsis) return !next_word_is_lower_case(s, run.end);
  if (run.marks == 1 && run.periods == 1) {
    const std::string word = word_before(s, mark);
    return !is_abbreviation(word) && !is_initial(word);
  }
  return true;
}

std::vector<size_t> sentence_cuts(const std::string& s) {
  std::vector<size_t> result;
  for (size_t at = 0; at < s.size();) {
    const Character c = character_at(s, at);
    if (!is_sentence_end(c.code)) {
      at += c.length;
      continue;
    }
    const EndRun run = scan_end_run(s, at);
    if (ends_sentence(s, at, run)) result.push_back(run.end);
    at = run.end;
  }
  return result;
}

std::vector<size_t> clause_cuts(const std::string& s) {
  std::vector<size_t> result;
  for (size_t at = 0; at < s.size();) {
    const Character c = character_at(s, at);
    at += c.length;
    const bool spaced = is_one_of(c.code, SPACED_CLAUSE_MARKS);
    if (!spaced && !is_one_of(c.code, UNSPACED_CLAUSE_MARKS)) continue;
    at = skip_closers(s, at);
    if (!spaced || at == s.size() || is_space_byte(s[at])) result.push_back(at);
  }
  return result;
}

// Cuts where white space starts behind a word.
std::vector<size_t> word_cuts(const std::string& s) {
  std::vector<size_t> result;
  for (size_t at = 1; at < s.size(); ++at) {
    if (is_space_byte(s[at]) && !is_space_byte(s[at - 1])) result.push_back(at);
  }
  return result;
}

std::vector<size_t> character_cuts(const std::string& s) {
  std::vector<size_t> result;
  for (size_t at = 0; at < s.size();) {
    at += character_at(s, at).length;
    result.push_back(at);
  }
  return result;
}

std::vector<size_t> inner_cuts(Level level, const std::string& s) {
  switch (level) {
    case Level::sentence: return sentence_cuts(s);
    case Level::clause: return clause_cuts(s);
    case Level::word: return word_cuts(s);
    case Level::character: break;
  }
  return character_cuts(s);
}

}  // namespace

std::vector<size_t> cuts(Level level, const std::string& s) {
  std::vector<size_t> result = inner_cuts(level, s);
  if (result.empty() || result.back() != s.size()) result.push_back(s.size());
  return result;
}

}  // namespace kelm_text
