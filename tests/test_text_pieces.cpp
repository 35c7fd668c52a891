// Splitting long texts into pieces that one synthesis call can speak.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "text_pieces/text_pieces.h"

// EXPECT_EQ compares whole vectors of pieces from inside library templates, which find this
// operator by argument-dependent lookup; in the unnamed namespace below it would not be found.
bool operator==(const TextPiece& a, const TextPiece& b) {
  return a.text == b.text && a.ends_paragraph == b.ends_paragraph;
}

// Found by googletest through the same lookup, so a failed comparison prints readable pieces
// instead of raw object bytes.
void PrintTo(const TextPiece& piece, std::ostream* os) {
  *os << '"' << piece.text << '"' << (piece.ends_paragraph ? " (ends paragraph)" : "");
}

namespace {

using Counter = size_t (*)(const std::string&);

// The range runs from tab to carriage return, so it includes line feed, vertical tab and form
// feed. Bytes from 0x80 up do not match, whether char is signed or not.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3 gives
// 0xC0.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Runs of non-white-space bytes.
size_t words(const std::string& s) {
  size_t count = 0;
  // Adds 1 where a run starts, that is at a non-space byte that is first or follows a space: "a
  // b" counts at indexes 0 and 3, so 2.
  for (size_t i = 0; i < s.size(); ++i) count += !is_space(s[i]) && (i == 0 || is_space(s[i - 1]));
  return count;
}

// Like a tokenizer that puts a language tag in front of every text it encodes.
size_t tagged_words(const std::string& s) { return words(s) + 1; }

// UTF-8 characters other than white space.
size_t characters(const std::string& s) {
  size_t count = 0;
  for (char c : s) count += !is_space(c) && !is_continuation(c);
  return count;
}

size_t bytes(const std::string& s) { return s.size(); }

std::string without_space(const std::string& s) {
  std::string result;
  for (char c : s) {
    if (!is_space(c)) result += c;
  }
  return result;
}

// Bytes of the UTF-8 sequence a lead byte starts; 0 for a byte that starts none.
size_t sequence_length(unsigned char lead) {
  // The shifts leave just the marker bits of the lead: 0xE2 >> 4 is 0xE, hence 3. A continuation
  // byte such as 0x82 matches no pattern (0x82 >> 3 is 0x10) and gives 0.
  if (lead < 0x80) return 1;
  if (lead >> 5 == 0x6) return 2;
  if (lead >> 4 == 0xE) return 3;
  return lead >> 3 == 0x1E ? 4 : 0;
}

// Checks that lead bytes are followed by the right number of continuation bytes. That reveals a
// cut inside a character, which leaves a short sequence at the end of one piece and a stray
// continuation byte at the start of the next.
bool is_valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t length = sequence_length(static_cast<unsigned char>(s[i]));
    // The length test comes before the inner loop so that s[i + k] stays inside the string.
    if (length == 0 || i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if (!is_continuation(s[i + k])) return false;
    }
    i += length;
  }
  return true;
}

// Each row states one rule as a text, a limit, the counter that measures it and the exact pieces
// expected. An expected piece that gives just its text leaves ends_paragraph at its default; true
// is spelled out where another paragraph follows.
TEST(TextPieces, SplittingRules) {
  struct Case {
    const char* label;
    std::string text;
    size_t max_tokens;
    Counter counter;
    std::vector<TextPiece> pieces;
  };
  const Case cases[] = {
      {"a text that fits is one piece, trimmed, its inner white space kept",
       "  One. Two.\nThree.  ", 10, words, {{"One. Two.\nThree."}}},
      {"sentences share a piece while they fit, joined by one space",
       "One two.  Three four.\nFive six. Seven.", 4, words,
       {{"One two. Three four."}, {"Five six. Seven."}}},
      {"runs of end marks, and the semicolon, end sentences", "Stop! Really?! Yes; fine... Go.",
       1, words, {{"Stop!"}, {"Really?!"}, {"Yes;"}, {"fine..."}, {"Go."}}},
      {"closing quotes and brackets stay with their sentence",
       "Hi. He said \"Go.\" Then (he left.) She \u201cwaved.\u201d Done.", 3, words,
       {{"Hi."}, {"He said \"Go.\""}, {"Then (he left.)"}, {"She \u201cwaved.\u201d Done."}}},
      {"abbreviations do not end sentences",
       "Hi. Mr. Mrs. Ms. Dr. Prof. Sr. Jr. St. vs. etc. e.g. i.e. a.m. p.m. No. Inc. Ltd. Co. "
       "Mt. Fig. approx. end.",
       22, words,
       {{"Hi."},
        {"Mr. Mrs. Ms. Dr. Prof. Sr. Jr. St. vs. etc. e.g. i.e. a.m. p.m. No. Inc. Ltd. Co. "
         "Mt. Fig. approx. end."}}},
      {"abbreviations in other cases", "Hi. MR. dr. E.G. PROF. ST. Ives.", 6, words,
       {{"Hi."}, {"MR. dr. E.G. PROF. ST. Ives."}}},
      {"no and fig in lower case are words that end sentences", "Say no. Eat a fig. Go now.", 3,
       words, {{"Say no."}, {"Eat a fig."}, {"Go now."}}},
      {"a period inside a number", "Hi. Pi is 3.14 now.", 4, words, {{"Hi."}, {"Pi is 3.14 now."}}},
      {"single capital initials", "Hi. J. R. R. Tolkien wrote.", 5, words,
       {{"Hi."}, {"J. R. R. Tolkien wrote."}}},
      {"an ellipsis ends a sentence unless a lower-case word follows",
       "Hi. Well... maybe\u2026 not. Wait\u2026 Go on now.", 3, words,
       {{"Hi."}, {"Well... maybe\u2026 not."}, {"Wait\u2026"}, {"Go on now."}}},
      {"CJK ends need no space and join without one",
       "\u4f60\u597d\u3002\u4e16\u754c\uff01\u518d\u89c1\uff1f\u597d\u7684\uff1b", 6, characters,
       {{"\u4f60\u597d\u3002\u4e16\u754c\uff01"}, {"\u518d\u89c1\uff1f\u597d\u7684\uff1b"}}},
      {"a CJK ellipsis ends before the next character",
       "\u7b49\u7b49\u2026\u2026\u597d\u7684\u3002\u8d70\u5427\u3002", 6, characters,
       {{"\u7b49\u7b49\u2026\u2026"}, {"\u597d\u7684\u3002\u8d70\u5427\u3002"}}},
      {"CJK closing brackets stay with their sentence",
       "\u4ed6\u8bf4\uff1a\u300c\u597d\u3002\u300d\u7136\u540e\u8d70\u4e86\u3002", 8, characters,
       {{"\u4ed6\u8bf4\uff1a\u300c\u597d\u3002\u300d"}, {"\u7136\u540e\u8d70\u4e86\u3002"}}},
      {"paragraphs never share a piece, though the whole text would fit",
       "One. Two.\n\nThree.\r\n \r\n\nFour.\nFive.", 10, words,
       {{"One. Two.", true}, {"Three.", true}, {"Four. Five."}}},
      {"only the last piece of a paragraph ends it", "A b. C d.\n\nE f.", 2, words,
       {{"A b."}, {"C d.", true}, {"E f."}}},
      {"a long sentence is cut at clause marks, packed",
       "One two, three four: five six \u2013 seven \u2014 eight nine.", 5, words,
       {{"One two, three four:"}, {"five six \u2013 seven \u2014"}, {"eight nine."}}},
      {"commas and colons inside numbers are no clause marks",
       "Pay 3,000 now, at 10:30 sharp.", 2, words,
       {{"Pay 3,000"}, {"now,"}, {"at 10:30"}, {"sharp."}}},
      {"CJK clause marks",
       "\u6211\u4eec\u53bb\u516c\u56ed\uff0c\u7136\u540e\u5403\u996d\u3001\u559d\u8336\uff1a"
       "\u597d\u3002",
       6, characters,
       {{"\u6211\u4eec\u53bb\u516c\u56ed\uff0c"}, {"\u7136\u540e\u5403\u996d\u3001"},
        {"\u559d\u8336\uff1a\u597d\u3002"}}},
      {"a long clause is cut between words, packed", "one two three four five six seven.", 3,
       words, {{"one two three"}, {"four five six"}, {"seven."}}},
      {"the parts of a long sentence do not share with its neighbours",
       "Hi. one two three four five. Bye.", 3, words,
       {{"Hi."}, {"one two three"}, {"four five."}, {"Bye."}}},
      {"a long word is cut between characters",
       "\u8fd9\u662f\u4e00\u4e2a\u6ca1\u6709\u6807\u70b9\u7684\u5f88\u957f\u7684\u53e5\u5b50", 5,
       characters,
       {{"\u8fd9\u662f\u4e00\u4e2a\u6ca1"}, {"\u6709\u6807\u70b9\u7684\u5f88"},
        {"\u957f\u7684\u53e5\u5b50"}}},
      {"never inside a UTF-8 sequence", "\u00e9\u00e9\u00e9\u00e9\u00e9", 5, bytes,
       {{"\u00e9\u00e9"}, {"\u00e9\u00e9"}, {"\u00e9"}}},
      {"bytes of invalid UTF-8 are characters of their own", "\xe2\x82" "z b\xff\xc3", 2, bytes,
       {{"\xe2\x82"}, {"z"}, {"b\xff"}, {"\xc3"}}},
      {"a character counting more than the limit is a piece alone", "\u00e9a", 1, bytes,
       {{"\u00e9"}, {"a"}}},
      {"the joined text is counted, not only its sentences", "Ab. Cd. Ef.", 6, bytes,
       {{"Ab."}, {"Cd."}, {"Ef."}}},
      {"a cost on every call does not shrink the pieces", "a. b. c. d. e.", 4, tagged_words,
       {{"a. b. c."}, {"d. e."}}},
      {"white space only", " \n\t\r\n ", 10, words, {}},
      {"empty", "", 10, words, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(split_text(c.text, c.max_tokens, c.counter), c.pieces);
  }
}

// Paragraphs of random fragments: abbreviations, numbers, quotes, CJK runs, words longer than
// any piece, and separators with or without white space.
std::string generated_text(size_t paragraphs, std::mt19937& random) {
  // The last two fragments take 45 and 84 bytes, more than the 40-byte limit of the test below, so
  // they force cuts inside a word.
  const std::vector<std::string> fragments = {
      "alpha", "Beta", "3.14", "Dr.", "e.g.", "J.", "na\u00efve", "end.", "stop!", "why?!",
      "so;", "wait\u2026", "\u201cquoted.\u201d", "(aside.)", "one,", "two:", "\u2013", "3,000",
      "\u043a\u043e\u0442.", "\u4f60\u597d", "\u3002", "\uff0c", "\uff01", "\u300d",
      "Pneumonoultramicroscopicsilicovolcanoconiosis",
      "\u8fd9\u662f\u4e00\u4e2a\u6ca1\u6709\u6807\u70b9\u7684\u5f88\u957f\u7684\u53e5\u5b50"
      "\u8fd9\u662f\u4e00\u4e2a\u6ca1\u6709\u6807\u70b9\u7684\u5f88\u957f\u7684\u53e5\u5b50"};
  // Half of the entries are a single space; the empty one glues fragments together. No fragment is
  // empty, so two line feeds cannot meet here by chance and the number of paragraphs stays exactly
  // as asked.
  const std::vector<std::string> separators = {" ", " ", " ", " ", "  ", "\n", "", "\t"};
  const std::vector<std::string> paragraph_breaks = {"\n\n", "\n \n", "\r\n\r\n", "\n\n\n"};
  // The standard fixes the output of mt19937 but not how this distribution maps it, so the text
  // repeats with one standard library and may differ with another.
  std::uniform_int_distribution<size_t> length(1, 120);
  // White space at both ends must be trimmed without counting as a paragraph.
  std::string text = " \n";
  for (size_t p = 0; p < paragraphs; ++p) {
    if (p > 0) text += paragraph_breaks[random() % paragraph_breaks.size()];
    const size_t count = length(random);
    for (size_t f = 0; f < count; ++f) {
      if (f > 0) text += separators[random() % separators.size()];
      text += fragments[random() % fragments.size()];
    }
  }
  return text + "\n ";
}

std::string random_bytes(size_t size, std::mt19937& random) {
  std::string text(size, '\0');
  // The low 8 bits can be any byte, so the text holds NULs, white space and broken UTF-8.
  for (char& c : text) c = static_cast<char>(random() & 0xFF);
  return text;
}

// Checks properties instead of exact pieces, because the texts are too long to list: limit,
// trimming, whole characters, lost bytes, paragraph ends and the amount of counting.
TEST(TextPieces, LongTextsKeepEveryPieceWithinTheLimitAndLoseOnlyWhiteSpace) {
  std::mt19937 random(7);
  const size_t paragraphs = 150;
  struct Run {
    const char* label;
    std::string text;
    size_t max_tokens;
    Counter counter;
    bool valid_utf8;
  };
  // Drawn before the random bytes from the same generator, so a change to generated_text also
  // changes the bytes of the last run.
  const std::string text = generated_text(paragraphs, random);
  const Run runs[] = {
      {"bytes", text, 40, bytes, true},
      {"tagged words", text, 8, tagged_words, true},
      {"random bytes", random_bytes(30000, random), 16, bytes, false},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    size_t counted_bytes = 0;
    // Captures by reference, so the total adds up here even if the callable is copied on its way.
    const auto counting = [&](const std::string& s) {
      counted_bytes += s.size();
      return run.counter(s);
    };
    const std::vector<TextPiece> pieces = split_text(run.text, run.max_tokens, counting);
    // Fatal, because pieces.back() below needs at least one piece; the same holds for front() and
    // back() of each piece's text.
    ASSERT_FALSE(pieces.empty());
    std::string spoken;
    size_t paragraph_ends = 0;
    for (const TextPiece& piece : pieces) {
      ASSERT_FALSE(piece.text.empty());
      EXPECT_FALSE(is_space(piece.text.front()) || is_space(piece.text.back())) << piece.text;
      EXPECT_LE(run.counter(piece.text), run.max_tokens) << piece.text;
      EXPECT_TRUE(!run.valid_utf8 || is_valid_utf8(piece.text)) << piece.text;
      paragraph_ends += piece.ends_paragraph;
      spoken += piece.text;
    }
    // Pieces are appended without separators and white space is dropped on both sides, so it does
    // not matter whether sentences were joined with a space. Comparing to a bool keeps a failure
    // from printing both full texts.
    EXPECT_TRUE(without_space(spoken) == without_space(run.text));
    EXPECT_FALSE(pieces.back().ends_paragraph);
    if (run.valid_utf8) {
      // The last paragraph has none after it, so 150 paragraphs give 149 ends. Random bytes are
      // left out because their number of paragraphs is not known.
      EXPECT_EQ(paragraph_ends, paragraphs - 1);
    }
    // Every unit is counted once and every piece a few times: the work grows with the text.
    EXPECT_LT(counted_bytes, 10 * run.text.size());
  }
}

}  // namespace
