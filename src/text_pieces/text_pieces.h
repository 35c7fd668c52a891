// Splits a long text into pieces that one synthesis call can speak: paragraphs,
// then sentences packed up to a token limit, with finer cuts for what is longer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct TextPiece {
  std::string text;
  bool ends_paragraph = false;  // the piece is the last of its paragraph (and not the last piece)
};

using TokenCounter = std::function<size_t(const std::string&)>;

// Pieces of at most max_tokens tokens (as count_tokens counts them), in order, nothing lost but
// white space. A text that fits and is one paragraph is one piece, trimmed. Otherwise paragraphs
// (split at blank lines) never share a piece; within one, whole sentences share a piece while
// the joined text fits; a longer sentence is cut at clause marks, then between words, then
// between UTF-8 characters. A single character counting more than max_tokens is a piece alone.
std::vector<TextPiece> split_text(const std::string& text, size_t max_tokens,
                                  const TokenCounter& count_tokens);
