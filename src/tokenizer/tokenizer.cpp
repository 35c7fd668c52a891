// Byte-pair-encoding tokenizer: a purpose-built scanner for the vocabulary file,
// the text normalisation with its language tag, and the pairwise merging.
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>

#include "diagnostics/log.h"

namespace {

// Also serves as the end signal of the vocabulary walk, and as the largest size_t it compares
// greater than any real offset.
constexpr size_t kNotFound = std::string::npos;
// Written in brackets so that encode_tagged can look it up as one token.
constexpr char kSpaceToken[] = "[SPACE]";

// kRead also covers text that breaks off early: the entries read so far are kept.
enum class VocabScan { kRead, kNotFound, kBadNumber };

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Position just behind the first `"word"` at or after `from`, or kNotFound.
size_t behind_quoted_word(const std::string& text, const std::string& word, size_t from) {
  // Passing kNotFound through lets find_section chain two searches and test only the last result.
  if (from == kNotFound) return kNotFound;
  const std::string quoted = "\"" + word + "\"";
  const size_t at = text.find(quoted, from);
  return at == kNotFound ? kNotFound : at + quoted.size();
}

// Position of the first `open` behind `"model"` ... `"section"`, or kNotFound.
size_t find_section(const std::string& text, const std::string& section, char open) {
  // The search is purely textual, so the section name has to come after the first "model" in
  // quotes.
  const size_t behind_model = behind_quoted_word(text, "model", 0);
  const size_t behind_name = behind_quoted_word(text, section, behind_model);
  return behind_name == kNotFound ? kNotFound : text.find(open, behind_name);
}

// Decimal conversion with the range of a 32-bit signed integer.
bool parse_int32(const char* start, int32_t* value) {
  // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(start, &end, 10);
  // end == start means no digits, as with a lone "-". The limits catch values that fit long long
  // but not int32_t, such as 2147483648.
  if (end == start || errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

// Reads one `"key": value` entry whose opening quote is at `quote`. Sets `*next`
// to where the walk goes on (kNotFound ends it). A numeric value is stored.
VocabScan read_vocab_entry(const std::string& text, size_t quote,
                           std::unordered_map<std::string, int32_t>& vocab, size_t* next) {
  *next = kNotFound;
  const size_t key_end = text.find('"', quote + 1);
  if (key_end == kNotFound) return VocabScan::kRead;
  // Starts behind the closing quote of the key, so a colon inside the key is not taken for the
  // separator.
  size_t at = text.find(':', key_end + 1);
  if (at == kNotFound) return VocabScan::kRead;
  ++at;
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at == text.size()) return VocabScan::kRead;
  if (starts_number(text[at])) {
    int32_t value = 0;
    if (!parse_int32(text.c_str() + at, &value)) return VocabScan::kBadNumber;
    // A repeated key takes the value of its last entry.
    vocab[text.substr(quote + 1, key_end - quote - 1)] = value;
  }
  const size_t separator = text.find_first_of(",}", at);
  // A comma is stepped over, but a closing brace is left for scan_vocab to count. In {"a": 5, "b":
  // 7} the walk resumes behind the comma after 5, and on the brace after 7.
  if (separator != kNotFound) *next = text[separator] == ',' ? separator + 1 : separator;
  return VocabScan::kRead;
}

// Walks the "vocab" object of "model", keeping its numeric entries.
VocabScan scan_vocab(const std::string& text, std::unordered_map<std::string, int32_t>& vocab) {
  const size_t brace = find_section(text, "vocab", '{');
  if (brace == kNotFound) return VocabScan::kNotFound;
  // The opening brace is already behind the walk, so its level counts as 1. Keys are consumed
  // whole by read_vocab_entry, so a token that is itself a brace does not disturb the depth.
  int depth = 1;
  size_t at = brace + 1;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      // The quote offset is passed by value, so at can serve as both input and output.
      if (read_vocab_entry(text, at, vocab, &at) == VocabScan::kBadNumber) {
        return VocabScan::kBadNumber;
      }
      if (at == kNotFound) break;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) break;
    ++at;
  }
  return VocabScan::kRead;
}

// Reads the "merges" array of "model" as "left right" strings. False when absent.
bool scan_merges(const std::string& text, std::vector<std::pair<std::string, std::string>>& merges) {
  const size_t bracket = find_section(text, "merges", '[');
  if (bracket == kNotFound) return false;
  size_t at = bracket + 1;
  size_t closing = text.find(']', at);
  while (true) {
    const size_t open = text.find('"', at);
    if (open == kNotFound) break;
    // The bracket found earlier may have been inside a string. In ["a ]", "b c"] the first one
    // found is at offset 4; once at has moved to 6, the search is repeated and gives the real end
    // at 13.
    if (closing != kNotFound && closing < at) closing = text.find(']', at);
    // A missing bracket is kNotFound, which is never below open, so the walk then runs on until
    // the quotes end.
    if (closing < open) break;
    const size_t close = text.find('"', open + 1);
    if (close == kNotFound) break;
    const std::string entry = text.substr(open + 1, close - open - 1);
    at = close + 1;
    const size_t space = entry.find(' ');
    // Splits at the first space, so the left part never holds one. Entries without a space are
    // dropped and take up no rank.
    if (space != kNotFound) merges.emplace_back(entry.substr(0, space), entry.substr(space + 1));
  }
  return true;
}

// The joining space keeps pairs distinct: "a bc" and "ab c" are different keys. Symbols looked up
// later contain no spaces, since replace_spaces has run before.
std::string merge_key(const std::string& left, const std::string& right) {
  return left + " " + right;
}

bool read_text_file(const char* path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream contents;
  contents << in.rdbuf();
  *text = contents.str();
  return true;
}

// Merges are appended and ranked by their place in the whole list, so the tables should be empty
// on entry, as tokenizer_free leaves them.
int load_tables(BPETokenizer* tok, const char* path) {
  std::string text;
  if (!read_text_file(path, &text)) {
    log_line("[tokenizer] Cannot open: %s\n", path);
    return -1;
  }
  // Clearing on a bad number sends it down the same failure path as a missing or empty vocabulary.
  if (scan_vocab(text, tok->vocab) == VocabScan::kBadNumber) tok->vocab.clear();
  if (tok->vocab.empty()) {
    log_line("[tokenizer] Failed to parse vocab\n");
    return -1;
  }
  if (!scan_merges(text, tok->merges)) {
    log_line("[tokenizer] Failed to parse merges\n");
    return -1;
  }
  for (size_t rank = 0; rank < tok->merges.size(); ++rank) {
    const auto& merge = tok->merges[rank];
    // The rank is the position in the file, and a lower rank is merged earlier. A repeated pair
    // keeps its last position.
    tok->merge_ranks[merge_key(merge.first, merge.second)] = static_cast<int32_t>(rank);
  }
  log_line("[tokenizer] Loaded %d vocab entries, %d merges from %s\n",
           static_cast<int>(tok->vocab.size()), static_cast<int>(tok->merges.size()), path);
  return 0;
}

// Lower-cases A-Z, collapses white-space runs to one space, trims the ends.
std::string normalise(const std::string& text) {
  // For example, "  Hello\n World " becomes " hello world " in the loop and "hello world" after
  // trimming. Bytes outside A-Z and white space pass unchanged, so UTF-8 sequences stay intact.
  std::string out;
  out.reserve(text.size());
  bool in_blank = false;
  for (const char c : text) {
    if (is_blank(c)) {
      if (!in_blank) out += ' ';
      in_blank = true;
      continue;
    }
    in_blank = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const size_t first = out.find_first_not_of(' ');
  // Text that is empty or all white space ends here.
  if (first == kNotFound) return std::string();
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// For example, "[en]hi you" becomes "[en]hi[SPACE]you". Runs of blanks are already single spaces
// when this runs on normalised text.
std::string replace_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ') {
      out += kSpaceToken;
    } else {
      out += c;
    }
  }
  return out;
}

// Byte length of a UTF-8 character judged by its first byte; stray bytes stand alone.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::vector<std::string> split_characters(const std::string& segment) {
  std::vector<std::string> symbols;
  for (size_t at = 0; at < segment.size();) {
    const size_t length = utf8_length(static_cast<unsigned char>(segment[at]));
    // substr stops at the end of the segment, so a character cut off there yields a shorter
    // symbol, and the advance past the end finishes the loop.
    symbols.push_back(segment.substr(at, length));
    at += length;
  }
  return symbols;
}

// Index of the adjacent pair with the smallest merge rank (leftmost on ties), or kNotFound.
size_t best_pair(const BPETokenizer& tok, const std::vector<std::string>& symbols) {
  size_t best = kNotFound;
  int32_t best_rank = 0;
  for (size_t i = 0; i + 1 < symbols.size(); ++i) {
    const auto found = tok.merge_ranks.find(merge_key(symbols[i], symbols[i + 1]));
    if (found == tok.merge_ranks.end()) continue;
    // The strict comparison keeps the leftmost of equal ranks, and best == kNotFound accepts the
    // first pair found whatever its rank.
    if (best == kNotFound || found->second < best_rank) {
      best = i;
      best_rank = found->second;
    }
  }
  return best;
}

// Joins every non-overlapping occurrence of (left, right), leftmost first.
std::vector<std::string> merge_all(const std::vector<std::string>& symbols,
                                   const std::string& left, const std::string& right) {
  std::vector<std::string> merged;
  merged.reserve(symbols.size());
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
      merged.push_back(left + right);
      // Skips the right half just consumed, so a, a, a with the pair (a, a) gives aa, a.
      ++i;
    } else {
      merged.push_back(symbols[i]);
    }
  }
  return merged;
}

// Applies the best-ranked merge over and over until no adjacent pair has a rank. With "l o" at
// rank 0 and "lo w" at rank 1, l, o, w becomes lo, w and then low. Each round removes at least one
// symbol, so the loop ends.
void encode_segment(const BPETokenizer& tok, const std::string& segment, std::vector<int32_t>& ids) {
  std::vector<std::string> symbols = split_characters(segment);
  while (symbols.size() >= 2) {
    const size_t best = best_pair(tok, symbols);
    if (best == kNotFound) break;
    const std::string left = symbols[best];
    const std::string right = symbols[best + 1];
    symbols = merge_all(symbols, left, right);
  }
  for (const auto& symbol : symbols) {
    const auto found = tok.vocab.find(symbol);
    // Every remaining symbol yields exactly one id, with UNK_TOKEN for those the vocabulary lacks.
    ids.push_back(found == tok.vocab.end() ? BPETokenizer::UNK_TOKEN : found->second);
  }
}

// Emits known bracketed tokens whole; everything else is encoded by BPE in
// segments that end before the next '['.
std::vector<int32_t> encode_tagged(const BPETokenizer& tok, const std::string& tagged) {
  std::vector<int32_t> ids;
  size_t at = 0;
  while (at < tagged.size()) {
    if (tagged[at] == '[') {
      const size_t close = tagged.find(']', at);
      if (close != kNotFound) {
        const auto found = tok.vocab.find(tagged.substr(at, close - at + 1));
        // A bracketed stretch that is not in the vocabulary falls through and is encoded as
        // ordinary text, bracket included.
        if (found != tok.vocab.end()) {
          ids.push_back(found->second);
          at = close + 1;
          continue;
        }
      }
    }
    // Searching from at + 1 takes in a bracket that was not a known token. Searching from at would
    // find it again, give an empty segment and never advance. No merge crosses the start of the
    // next bracket.
    size_t next = tagged.find('[', at + 1);
    if (next == kNotFound) next = tagged.size();
    encode_segment(tok, tagged.substr(at, next - at), ids);
    at = next;
  }
  return ids;
}

// Shared by encoding and tokenizer_knows_language, so both map "zh" to the same "[zh-cn]" token.
std::string language_tag(const std::string& language) {
  return "[" + (language == "zh" ? std::string("zh-cn") : language) + "]";
}

}  // namespace

int tokenizer_load(BPETokenizer* tok, const char* path) {
  if (!tok || !path) return -1;
  try {
    return load_tables(tok, path);
  } catch (const std::exception& e) {
    log_line("[tokenizer] Failed to load %s: %s\n", path, e.what());
  } catch (...) {
    log_line("[tokenizer] Failed to load %s\n", path);
  }
  // Reached only after an exception, which may have left the tables half filled. The exception
  // itself goes no further, and the caller sees -1.
  tokenizer_free(tok);
  return -1;
}

std::vector<int32_t> tokenizer_encode_quietly(const BPETokenizer& tok, const std::string& text,
                                              const std::string& language) {
  // The tag is added after normalise, so its case is kept and must match the vocabulary. It is
  // added before encode_tagged, so it comes out as a single id when known.
  return encode_tagged(tok, replace_spaces(language_tag(language) + normalise(text)));
}

std::vector<int32_t> tokenizer_encode(const BPETokenizer& tok, const std::string& text,
                                      const std::string& language) {
  std::vector<int32_t> ids = tokenizer_encode_quietly(tok, text, language);
  log_line("[tokenizer] Encoded '%s' (%s) \u2192 %d tokens\n", text.c_str(), language.c_str(),
           static_cast<int>(ids.size()));
  return ids;
}

bool tokenizer_knows_language(const BPETokenizer& tok, const std::string& language) {
  return tok.vocab.count(language_tag(language)) > 0;
}

std::vector<std::string> tokenizer_languages(const BPETokenizer& tok) {
  std::vector<std::string> languages;
  for (const auto& entry : tok.vocab) {
    const std::string& key = entry.first;
    // Four characters is the least that leaves a two-letter code between the brackets.
    if (key.size() < 4 || key.front() != '[' || key.back() != ']') continue;
    const std::string code = key.substr(1, key.size() - 2);
    const bool is_code = std::all_of(code.begin(), code.end(),
                                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    // Upper-case tokens such as [SPACE] fail the letter test. Codes are returned as the vocabulary
    // spells them, so Chinese appears as "zh-cn" if present, not "zh".
    if (is_code && code.front() != '-') languages.push_back(code);
  }
  // The hash map has no fixed order, so sorting makes the result repeatable.
  std::sort(languages.begin(), languages.end());
  return languages;
}

// Empties the tables but leaves the object itself to its owner. Calling it again, or with null,
// does nothing.
void tokenizer_free(BPETokenizer* tok) {
  if (!tok) return;
  tok->vocab.clear();
  tok->merges.clear();
  tok->merge_ranks.clear();
}
