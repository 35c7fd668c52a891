// Where a text may be cut, at each level of the splitter: byte offsets just behind a
// sentence end, a clause mark, the end of a word, or a character.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelm_text {

enum class Level { sentence, clause, word, character };

// Offsets in (0, s.size()], increasing. The text between two cuts, trimmed, is one unit.
std::vector<size_t> cuts(Level level, const std::string& s);

}  // namespace kelm_text
