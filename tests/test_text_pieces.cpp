// Splitting long texts for the command-line program.
#include <gtest/gtest.h>

#include "cli/text_pieces.h"

TEST(TextPieces, SentencesCommasSpacesAndCharacterBoundaries) {
  struct Case {
    const char* label;
    std::string text;
    size_t max_bytes;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"sentences", "One. Two!  Three? Four", 100, {"One.", "Two!", "Three?", "Four"}},
      {"no split inside a number", "Pi is 3.14 today.", 100, {"Pi is 3.14 today."}},
      {"at a comma", "alpha beta, gamma delta", 14, {"alpha beta,", "gamma delta"}},
      {"at a space", "alpha beta gamma", 11, {"alpha beta", "gamma"}},
      {"hard cut keeps characters whole", "ééééé", 5, {"éé", "éé", "é"}},
      {"only white space", " \n\t ", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(split_text(c.text, c.max_bytes), c.pieces);
  }
}
