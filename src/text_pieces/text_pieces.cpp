// Packing works on units (sentences, else clauses, words, characters), each counted once.
// A piece is found greedily: the sum of the unit counts gives a first guess of how many units
// fit, and the joined text is then counted, galloping up or bisecting down, so a piece of
// several units is always checked as a whole; that takes about two counts per piece when the
// sum is close to the joined count.
#include "text_pieces/text_pieces.h"

#include <algorithm>
#include <utility>

#include "text_pieces/break_points.h"
#include "text_pieces/characters.h"

namespace {

using kelm_text::is_space_byte;
using kelm_text::Level;

struct Unit {
  std::string text;
  bool space_before;  // white space parted it from the unit before, in the source
};

std::string trimmed(const std::string& s, size_t begin, size_t end) {
  while (begin < end && is_space_byte(s[begin])) ++begin;
  while (end > begin && is_space_byte(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// The paragraphs of a trimmed text, parted by white space that holds two or more line breaks.
std::vector<std::string> paragraphs_of(const std::string& text) {
  std::vector<std::string> result;
  size_t begin = 0;
  for (size_t at = 0; at < text.size();) {
    if (!is_space_byte(text[at])) {
      ++at;
      continue;
    }
    size_t run_end = at;
    size_t line_breaks = 0;
    for (; run_end < text.size() && is_space_byte(text[run_end]); ++run_end) {
      line_breaks += text[run_end] == '\n';
    }
    if (line_breaks >= 2) {
      result.push_back(text.substr(begin, at - begin));
      begin = run_end;
    }
    at = run_end;
  }
  result.push_back(text.substr(begin));
  return result;
}

std::vector<Unit> units_of(Level level, const std::string& text) {
  std::vector<Unit> units;
  size_t begin = 0;
  for (const size_t cut : kelm_text::cuts(level, text)) {
    Unit unit{trimmed(text, begin, cut), is_space_byte(text[begin])};
    if (!unit.text.empty()) units.push_back(std::move(unit));
    begin = cut;
  }
  return units;
}

// Units [first, end) as one text: one space where the source had white space, none where
// it had none (CJK sentences, a cut inside a word).
std::string joined(const std::vector<Unit>& units, size_t first, size_t end) {
  std::string text = units[first].text;
  for (size_t i = first + 1; i < end; ++i) {
    if (units[i].space_before) text += ' ';
    text += units[i].text;
  }
  return text;
}

Level finer(Level level) { return static_cast<Level>(static_cast<int>(level) + 1); }

class Splitter {
 public:
  Splitter(size_t max_tokens, const TokenCounter& count_tokens)
      : max_tokens_(max_tokens), count_tokens_(count_tokens) {}

  void split_paragraph(const std::string& paragraph) {
    pack(units_of(Level::sentence, paragraph), Level::sentence);
  }

  std::vector<TextPiece>& pieces() { return pieces_; }

 private:
  // Units that fit are packed; each one that does not is split on its own at a finer level.
  void pack(const std::vector<Unit>& units, Level level) {
    std::vector<size_t> counts(units.size());
    size_t run_begin = 0;
    for (size_t i = 0; i < units.size(); ++i) {
      counts[i] = count_tokens_(units[i].text);
      if (counts[i] <= max_tokens_) continue;
      pack_fitting(units, counts, run_begin, i);
      split_oversized(units[i].text, level);
      run_begin = i + 1;
    }
    pack_fitting(units, counts, run_begin, units.size());
  }

  void split_oversized(const std::string& text, Level level) {
    if (level == Level::character) {  // one character, which cannot be cut
      pieces_.push_back({text});
      return;
    }
    const Level next = finer(level);
    const std::vector<Unit> units = units_of(next, text);
    if (units.size() == 1) {
      split_oversized(text, next);
    } else {
      pack(units, next);
    }
  }

  // Units [begin, end), each known to fit alone, into as few greedy pieces as they fill.
  void pack_fitting(const std::vector<Unit>& units, const std::vector<size_t>& counts,
                    size_t begin, size_t end) {
    for (size_t first = begin; first < end;) {
      const size_t last = last_fitting(units, counts, first, end);
      pieces_.push_back({joined(units, first, last + 1)});
      first = last + 1;
    }
  }

  // The last unit of the longest run from `first` whose joined text fits.
  size_t last_fitting(const std::vector<Unit>& units, const std::vector<size_t>& counts,
                      size_t first, size_t end) {
    size_t fitting = first;  // known to fit
    size_t failing = end;    // known not to fit, or the end
    const size_t guess = last_by_sum(counts, first, end);
    if (guess > fitting) {
      if (fits(units, first, guess)) {
        fitting = guess;
      } else {
        failing = guess;
      }
    }
    size_t step = 1;
    while (fitting + 1 < failing) {
      const size_t probe = failing == end ? std::min(fitting + step, end - 1)
                                          : fitting + (failing - fitting) / 2;
      if (fits(units, first, probe)) {
        fitting = probe;
        step *= 2;
      } else {
        failing = probe;
      }
    }
    return fitting;
  }

  size_t last_by_sum(const std::vector<size_t>& counts, size_t first, size_t end) const {
    size_t last = first;
    for (size_t sum = counts[first]; last + 1 < end && sum + counts[last + 1] <= max_tokens_;) {
      sum += counts[++last];
    }
    return last;
  }

  bool fits(const std::vector<Unit>& units, size_t first, size_t last) const {
    return count_tokens_(joined(units, first, last + 1)) <= max_tokens_;
  }

  const size_t max_tokens_;
  const TokenCounter& count_tokens_;
  std::vector<TextPiece> pieces_;
};

}  // namespace

std::vector<TextPiece> split_text(const std::string& text, size_t max_tokens,
                                  const TokenCounter& count_tokens) {
  const std::string whole = trimmed(text, 0, text.size());
  if (whole.empty()) return {};
  const std::vector<std::string> paragraphs = paragraphs_of(whole);
  if (paragraphs.size() == 1 && count_tokens(whole) <= max_tokens) return {TextPiece{whole}};
  Splitter splitter(max_tokens, count_tokens);
  for (const std::string& paragraph : paragraphs) {
    splitter.split_paragraph(paragraph);
    splitter.pieces().back().ends_paragraph = true;
  }
  splitter.pieces().back().ends_paragraph = false;
  return std::move(splitter.pieces());
}
