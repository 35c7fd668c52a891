// Tokenizer: vocabulary scanning against Python's JSON parser, normalisation,
// byte-pair merging, bracketed tags and the load failures.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tokenizer/tokenizer.h"

namespace {

using kelm_test::temp_path;
using kelm_test::write_file;
using Merges = std::vector<std::pair<std::string, std::string>>;

// Set during static initialisation. This works because fixture_path reads a macro and no global of
// the support code, whose own initialisation might come later.
const std::string kFixture = kelm_test::fixture_path("tokenizer_vocab.json");

// What one load returned and everything it printed to stderr, so tests can compare the messages
// exactly.
struct LoadOutcome {
  int status;
  std::string log;
};

// The capture has to be closed before another one starts, so both ends are kept in this function
// and the load runs between them.
LoadOutcome load_capturing(BPETokenizer* tok, const char* path) {
  testing::internal::CaptureStderr();
  const int status = tokenizer_load(tok, path);
  return {status, testing::internal::GetCapturedStderr()};
}

// Writing the same name again replaces the file. The table tests reuse one name and so must load a
// case before writing the next.
std::string write_json(const std::string& name, const std::string& json) {
  const std::string path = temp_path(name);
  write_file(path, json);
  return path;
}

// Both arguments are pasted in as raw text, not checked as JSON. A case can therefore close its
// object early and add keys behind it, as {"a": 1}, "after": 2 does.
std::string model_json(const std::string& vocab, const std::string& merges) {
  return "{\"model\": {\"vocab\": " + vocab + ", \"merges\": " + merges + "}}";
}

// The tables of a vocabulary file as Python's json module reads them.
struct PythonTables {
  std::unordered_map<std::string, int32_t> vocab;
  Merges merges;
  // Keyed by left + ' ' + right; the value is the pair's position in merges.
  std::unordered_map<std::string, int32_t> merge_ranks;
};

// Builds the expected tables with an independent parser: a script reads the JSON and writes one
// tab-separated line per entry, which is read back here. A key holding a tab or a line break could
// not pass through this format.
PythonTables parse_with_python(const std::string& json_path) {
  const std::string script = temp_path("read_vocab.py");
  const std::string output = temp_path("read_vocab.out");
  // Entries without a space are dropped before ranks are numbered, so they leave no gaps. For a
  // repeated pair the later assignment to ranks wins. Merges split at the first space, so "c d e"
  // gives "c" and "d e".
  write_file(script,
             "import json, sys\n"
             "model = json.load(open(sys.argv[1], encoding='utf-8'))['model']\n"
             "pairs = [m.split(' ', 1) for m in model['merges'] if ' ' in m]\n"
             "ranks = {}\n"
             "for rank, (left, right) in enumerate(pairs):\n"
             "    ranks[left + ' ' + right] = rank\n"
             "with open(sys.argv[2], 'w', encoding='utf-8') as out:\n"
             "    for key, value in model['vocab'].items():\n"
             "        out.write(f'V\\t{key}\\t{value}\\n')\n"
             "    for left, right in pairs:\n"
             "        out.write(f'M\\t{left}\\t{right}\\n')\n"
             "    for key, rank in ranks.items():\n"
             "        out.write(f'R\\t{key}\\t{rank}\\n')\n");
  // A fatal assertion cannot be used in a function that returns a value. If the script writes
  // nothing, the tables stay empty and the caller stops on that.
  EXPECT_EQ(kelm_test::run_shell(std::string(KELM_PYTHON) + " " + script + " " + json_path + " " +
                                 output),
            0);
  PythonTables tables;
  std::istringstream lines(kelm_test::read_file(output));
  std::string line;
  while (std::getline(lines, line)) {
    // For V, tab, hello, tab, 15 the tabs are at 1 and 7, so a takes 5 characters from index 2 and
    // b is "15".
    const size_t first_tab = line.find('\t');
    const size_t second_tab = line.find('\t', first_tab + 1);
    const std::string a = line.substr(first_tab + 1, second_tab - first_tab - 1);
    const std::string b = line.substr(second_tab + 1);
    if (line[0] == 'V') tables.vocab[a] = std::stoi(b);
    if (line[0] == 'M') tables.merges.emplace_back(a, b);
    if (line[0] == 'R') tables.merge_ranks[a] = std::stoi(b);
  }
  return tables;
}

TEST(TokenizerLoad, FixtureTablesMatchPythonJsonParse) {
  const PythonTables expected = parse_with_python(kFixture);
  // Stops here when the Python side produced nothing, so that two empty tables cannot pass as a
  // match.
  ASSERT_FALSE(expected.vocab.empty());
  BPETokenizer tok;
  const LoadOutcome outcome = load_capturing(&tok, kFixture.c_str());
  ASSERT_EQ(outcome.status, 0);
  EXPECT_EQ(tok.vocab, expected.vocab);
  EXPECT_EQ(tok.merges, expected.merges);
  EXPECT_EQ(tok.merge_ranks, expected.merge_ranks);
  EXPECT_EQ(outcome.log, "[tokenizer] Loaded " + std::to_string(expected.vocab.size()) +
                             " vocab entries, " + std::to_string(expected.merges.size()) +
                             " merges from " + kFixture + "\n");
}

struct EncodeCase {
  const char* name;
  std::string text;
  std::string language;
  std::vector<std::string> tokens;  // texts missing from the vocabulary stand for UNK
};

// Loads the fixture vocabulary once for the whole suite; the tests share tok_ and just read it.
class FixtureEncodeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(load_capturing(&tok_, kFixture.c_str()).status, 0); }

  // Lets the cases spell tokens as text instead of fixed ids. Two texts that are both missing from
  // the vocabulary become the same UNK id and compare equal.
  static std::vector<int32_t> ids_of(const std::vector<std::string>& tokens) {
    std::vector<int32_t> ids;
    for (const auto& token : tokens) {
      const auto found = tok_.vocab.find(token);
      ids.push_back(found == tok_.vocab.end() ? BPETokenizer::UNK_TOKEN : found->second);
    }
    return ids;
  }

  static void expect_encodings(const std::vector<EncodeCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Encoding prints a line to stderr. The capture keeps it out of the test output and is
      // closed in the same pass, before the next case opens its own.
      testing::internal::CaptureStderr();
      const std::vector<int32_t> ids = tokenizer_encode(tok_, c.text, c.language);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(ids, ids_of(c.tokens));
    }
  }

  static BPETokenizer tok_;
};

BPETokenizer FixtureEncodeTest::tok_;

// A run of space, tab, CR and LF becomes one [SPACE], and runs at the ends vanish. Vertical tab
// and form feed stay as symbols, and accented capitals keep their case.
TEST_F(FixtureEncodeTest, NormalisesCaseAndWhiteSpace) {
  const std::vector<std::string> hello_world = {"[en]", "hello", "[SPACE]", "world"};
  expect_encodings({
      {"two spaces and capitals", "Hello  World", "en", hello_world},
      {"tab", "hello\tworld", "en", hello_world},
      {"mixed runs and trimming", "\n  hello \r\n\t world\t ", "en", hello_world},
      {"vertical tab is no white space", "hello\vworld", "en", {"[en]", "hello", "\v", "world"}},
      {"form feed is no white space", "a\fb", "en", {"[en]", "a", "\f", "b"}},
      {"only A-Z are lowered", "ÉéHELLO", "en", {"[en]", "É", "é", "hello"}},
      {"empty text", "", "en", {"[en]"}},
      {"only white space", " \t\n ", "en", {"[en]"}},
  });
}

// The pair with the lowest rank merges first, wherever it stands: "abc" becomes a, bc and not ab,
// c. Position decides between equal ranks, so "aaa" becomes aa, a. A pair listed twice counts at
// its later position, as in parse_with_python.
TEST_F(FixtureEncodeTest, MergesByRankThenLeftmost) {
  expect_encodings({
      {"chained merges", "hello", "en", {"[en]", "hello"}},
      {"lower rank beats leftmost", "abc", "en", {"[en]", "a", "bc"}},
      {"equal ranks merge leftmost first", "aaa", "en", {"[en]", "aa", "a"}},
      {"repeated pair takes its later rank", "xyz", "en", {"[en]", "x", "yz"}},
      {"unknown symbol", "qa", "en", {"[en]", "q", "a"}},
  });
}

// Broken UTF-8 still yields tokens: \xe6 announces three bytes, but with two left those two form
// one symbol. Literals such as "\x80" "a" are split because a hex escape would otherwise take the
// a as another digit.
TEST_F(FixtureEncodeTest, SplitsSymbolsAsUtf8Characters) {
  expect_encodings({
      {"three- and four-byte characters", "日本😀", "en", {"[en]", "日", "本", "😀"}},
      {"sequence cut by the end", "a\xe6\x97", "en", {"[en]", "a", "\xe6\x97"}},
      {"stray continuation byte", "\x80" "a", "en", {"[en]", "\x80", "a"}},
      {"invalid lead byte", "\xff" "a", "en", {"[en]", "\xff", "a"}},
  });
}

// A bracketed text is one token just when the vocabulary knows it. Otherwise its characters are
// ordinary symbols that merge with their neighbours, which is how [ok]hello ends in "]hello".
TEST_F(FixtureEncodeTest, BracketedTags) {
  expect_encodings({
      {"known tag is one id", "[de]hello", "en", {"[en]", "[de]", "hello"}},
      {"unknown tag merges with the text up to the next '['", "[ok]hello world", "en",
       {"[en]", "[", "o", "k", "]hello", "[SPACE]", "world"}},
      {"'[' without ']' merges with what follows", "a[b", "en", {"[en]", "a", "[b"}},
      {"candidate ends at the first ']'", "a[b c]", "en",
       {"[en]", "a", "[b", "[SPACE]", "c", "]"}},
  });
}

// The language goes in front of the text as a bracketed tag. For fr the expected tokens show
// [fr]hello treated like any unknown tag: its closing bracket merges with the word.
TEST_F(FixtureEncodeTest, LanguageTag) {
  expect_encodings({
      {"zh becomes zh-cn", "hello", "zh", {"[zh-cn]", "hello"}},
      {"zh-cn stays", "hello", "zh-cn", {"[zh-cn]", "hello"}},
      {"unlisted language is not checked", "hello", "fr", {"[", "f", "r", "]hello"}},
  });
}

// The message shows the arguments before normalisation: both spaces, the capitals and zh, although
// the ids start with [zh-cn]. The count of 4 includes the tag and [SPACE].
TEST_F(FixtureEncodeTest, ReportsTextAndLanguageAsPassed) {
  testing::internal::CaptureStderr();
  const std::vector<int32_t> ids = tokenizer_encode(tok_, "Hello  World", "zh");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tokenizer] Encoded 'Hello  World' (zh) \xe2\x86\x92 4 tokens\n");
  EXPECT_EQ(ids, ids_of({"[zh-cn]", "hello", "[SPACE]", "world"}));
}

// Merges written as arrays do not fail the load, they are just not taken. The vocabulary holds
// "he" and "ll", yet "hello" encodes as 10 for the tag and then 11, 12, 13, 13, 14, one id per
// letter.
TEST(TokenizerLoad, MergesGivenAsArraysLoadAsNone) {
  const std::string path = write_json(
      "array_merges.json",
      model_json(R"({"[en]": 10, "h": 11, "e": 12, "l": 13, "o": 14, "he": 15, "ll": 16})",
                 R"([["h", "e"], ["l", "l"]])"));
  BPETokenizer tok;
  ASSERT_EQ(load_capturing(&tok, path.c_str()).status, 0);
  EXPECT_TRUE(tok.merges.empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(tokenizer_encode(tok, "hello", "en"), (std::vector<int32_t>{10, 11, 12, 13, 13, 14}));
  testing::internal::GetCapturedStderr();
}

TEST(TokenizerLoad, ScansVocabularyEntries) {
  struct Case {
    const char* name;
    std::string vocab;
    std::unordered_map<std::string, int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"later duplicate wins", R"({"a": 1, "b": -2, "a": 3})", {{"a", 3}, {"b", -2}}},
      {"the object ends at its closing brace", R"({"a": 1}, "after": 2)", {{"a", 1}}},
      {"blanks around the colon", "{\"a\"  :\n\t 4}", {{"a", 4}}},
      {"non-numeric values are skipped", R"({"a": "x", "b": null, "c": +5, "d": 2})", {{"d", 2}}},
      {"escapes are not decoded", R"({"caf\u00e9": 7})", {{"caf\\u00e9", 7}}},
      {"32-bit limits", R"({"lo": -2147483648, "hi": 2147483647})",
       {{"lo", -2147483648LL}, {"hi", 2147483647}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_json("vocab_scan.json", model_json(c.vocab, "[]"));
    // A new tokenizer for each case, so entries of an earlier load cannot hide a missing one.
    BPETokenizer tok;
    ASSERT_EQ(load_capturing(&tok, path.c_str()).status, 0);
    EXPECT_EQ(tok.vocab, c.expected);
  }
}

TEST(TokenizerLoad, ScansMergeEntries) {
  struct Case {
    const char* name;
    std::string json;
    Merges expected;
  };
  // One numeric entry is enough to get past the vocabulary step, which refuses an empty table.
  const std::string vocab = R"({"a": 1})";
  const std::vector<Case> cases = {
      {"split at the first space, entries without one skipped",
       model_json(vocab, R"(["a b", "ab", "c d e"])"), {{"a", "b"}, {"c", "d e"}}},
      {"strings behind the closing bracket are not merges",
       model_json(vocab, R"(["a b"], "x": "y z")"), {{"a", "b"}}},
      {"merges before \"model\" are ignored",
       R"({"merges": ["q r"], "model": {"vocab": {"a": 1}, "merges": ["a b"]}})", {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_json("merge_scan.json", c.json);
    BPETokenizer tok;
    ASSERT_EQ(load_capturing(&tok, path.c_str()).status, 0);
    EXPECT_EQ(tok.merges, c.expected);
  }
}

// The vocabulary is read before the merges, and the message tells which step failed.
TEST(TokenizerLoad, FailuresReturnMinusOneWithTheirLine) {
  const std::string vocab_line = "[tokenizer] Failed to parse vocab\n";
  const std::string merges_line = "[tokenizer] Failed to parse merges\n";
  struct Case {
    const char* name;
    std::string json;
    std::string expected_log;
    // Entries left in the tokenizer afterwards. A vocabulary failure leaves none, even if "a": 1
    // was read before the bad value; a merges failure leaves the finished vocabulary in place.
    size_t vocab_left;
  };
  // 2147483648 and -2147483649 lie one step outside the limits that ScansVocabularyEntries
  // accepts. Unlike a string value, which is skipped, a number out of range fails the whole load.
  const std::vector<Case> cases = {
      {"no vocab", R"({"model": {"merges": []}})", vocab_line, 0},
      {"vocab outside model", R"({"vocab": {"a": 1}, "model": {"merges": []}})", vocab_line, 0},
      {"empty vocab", model_json("{}", "[]"), vocab_line, 0},
      {"no numeric entry", model_json(R"({"a": "b"})", "[]"), vocab_line, 0},
      {"lone minus", model_json(R"({"a": 1, "b": -})", "[]"), vocab_line, 0},
      {"above 32 bits", model_json(R"({"a": 2147483648})", "[]"), vocab_line, 0},
      {"below 32 bits", model_json(R"({"a": -2147483649})", "[]"), vocab_line, 0},
      {"beyond 64 bits", model_json(R"({"a": 99999999999999999999})", "[]"), vocab_line, 0},
      {"no merges", R"({"model": {"vocab": {"a": 1}}})", merges_line, 1},
      {"merges without a list", model_json(R"({"a": 1})", "null"), merges_line, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_json("failing.json", c.json);
    BPETokenizer tok;
    const LoadOutcome outcome = load_capturing(&tok, path.c_str());
    EXPECT_EQ(outcome.status, -1);
    EXPECT_EQ(outcome.log, c.expected_log);
    EXPECT_EQ(tok.vocab.size(), c.vocab_left);
  }
}

// A file that cannot be opened is reported with its path, while a null argument gives -1 without
// printing anything.
TEST(TokenizerLoad, MissingFileAndNullArguments) {
  const std::string missing = temp_path("no-such-vocab.json");
  BPETokenizer tok;
  const LoadOutcome outcome = load_capturing(&tok, missing.c_str());
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.log, "[tokenizer] Cannot open: " + missing + "\n");

  const LoadOutcome no_record = load_capturing(nullptr, kFixture.c_str());
  const LoadOutcome no_path = load_capturing(&tok, nullptr);
  EXPECT_EQ(no_record.status, -1);
  EXPECT_EQ(no_path.status, -1);
  EXPECT_EQ(no_record.log + no_path.log, "");
}

}  // namespace
