// Splits a long text into pieces short enough for one synthesis call.
#pragma once

#include <string>
#include <vector>

// Sentences, and where a sentence is longer than max_bytes, parts of it cut at
// the last comma, else the last space, else a character boundary.
std::vector<std::string> split_text(const std::string& text, size_t max_bytes);
