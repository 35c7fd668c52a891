// Bad input through the public functions, as one table: every row fails with a
// clear last-error text or succeeds, and a good synthesis right after it works.
// The model is the full-size architecture loaded from a small archive (only
// "mel_stats"; all other weights keep their initial values), so that the table
// needs no demo model.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <sys/stat.h>

#include "kelm.h"
#include "engine/model.h"
#include "kelm_fixtures.h"
#include "manifest_loader/archive_writer.h"
#include "reference_audio.h"
#include "synthesis_lengths.h"

using kelm_test::read_file;
using kelm_test::temp_path;
using kelm_test::write_file;

namespace {

const char* const TEXT = "a short test sentence";
// 602 / 150.2 = 4.008, truncated to 4. FAST_BUDGET repeats that result and has to change together
// with this speed.
constexpr float FAST = 150.2f;  // at most 4 codes
constexpr int FAST_BUDGET = 4;
constexpr uint64_t SEED = 9;

std::string last_error() {
  const char* e = kelm_get_last_error();
  return e ? e : "";
}

struct Outcome {
  bool ok = false;
  std::string log;
};

// Unloading first means that a failed load leaves no model behind, which is what the table loop
// relies on to decide whether to reload. It happens before the capture starts, so the log holds
// only the output of the load.
Outcome load(const std::string& archive, const std::string& vocab) {
  kelm_unload();
  testing::internal::CaptureStderr();
  const int status = kelm_load(archive.c_str(), vocab.c_str());
  return {status == 0, testing::internal::GetCapturedStderr()};
}

// Every call is seeded, so a good synthesis does not depend on the row that ran before it. The
// output count must be positive with a buffer and 0 without one, starting from -1 so that an
// untouched count is noticed.
Outcome speak(const std::string& text, const std::string& ref, float speed,
              const char* language = "en", int* samples = nullptr) {
  torch::manual_seed(SEED);
  int n = -1;
  testing::internal::CaptureStderr();
  float* out = kelm_tts(text.c_str(), ref.c_str(), language, &n, speed);
  Outcome o{out != nullptr, testing::internal::GetCapturedStderr()};
  if (out) EXPECT_GT(n, 0);
  else EXPECT_EQ(n, 0);
  if (samples) *samples = n;
  free(out);
  return o;
}

// Little-endian WAV assembly.
std::string le(uint32_t v, int bytes) {
  std::string s;
  // The lowest byte goes first: 22050 is 0x5622, so four bytes come out as 22 56 00 00 in hex.
  // With fewer bytes the upper part is dropped, and more than 4 would shift past the width of the
  // value.
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A mono file: a "fmt " chunk with the given fields, then a "data" chunk of `data`.
std::string wav_bytes(uint16_t tag, uint32_t rate, uint16_t bits, const std::string& data) {
  // With one channel a sample frame is just the sample, so 16 bits give 2 bytes per frame, and the
  // byte rate is the sample rate times that.
  const uint16_t align = static_cast<uint16_t>(bits / 8);
  const std::string body = "WAVEfmt " + le(16, 4) + le(tag, 2) + le(1, 2) + le(rate, 4) +
                           le(rate * align, 4) + le(align, 2) + le(bits, 2) + "data" +
                           le(static_cast<uint32_t>(data.size()), 4) + data;
  // The RIFF size counts what follows the size field itself, which is exactly the body: 36 bytes
  // plus the sample data.
  return "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
}

std::string pcm16(int count) {
  std::string s;
  // The values cycle through 0, 1000, ... 6000, all within the positive range of a signed 16-bit
  // sample.
  for (int i = 0; i < count; ++i) s += le(static_cast<uint32_t>(1000 * (i % 7)), 2);
  return s;
}

std::string file_with(const std::string& name, const std::string& bytes) {
  const std::string path = temp_path(name);
  write_file(path, bytes);
  return path;
}

// An archive whose "mel_stats" entry is the given manifest entry over a record of 4 floats.
std::string stats_entry_archive(const std::string& name, const std::string& entry) {
  // The manifest entry is written unparsed, which allows layouts that an ordinary writer call
  // might refuse. The record is stored under "data/0" and the entries point to it with storage key
  // "0"; finish() has to run before the path is used.
  const std::string path = temp_path(name);
  ArchiveWriter writer(path);
  writer.add_raw_record("data/0", std::string(4 * sizeof(float), '\0'));
  writer.add_raw_entry("mel_stats", entry);
  writer.finish();
  return path;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares unequal rather than throwing. An empty prefix would
  // match anything, but rows with an empty error take the other branch.
  return text.compare(0, prefix.size(), prefix) == 0;
}

struct Row {
  const char* label;
  // The call is stored and not run while the table is built, so each row runs in turn and the last
  // error can be recorded just before it. The lambdas capture the test's local paths by reference,
  // which is fine as the table does not outlive them.
  std::function<Outcome()> call;
  std::string error;  // the last-error text (its start); empty when the call must succeed
  std::string log;    // a line the call must print, if any
  std::string absent; // a text the call must not print, if any
};

}  // namespace

TEST(BadInput, EachFailsWithItsTextOrSucceedsAndTheNextCallWorks) {
  const std::string vocab = kelm_test::tiny_vocab();
  const std::string archive = kelm_test::stats_archive("stats.kelm", {80}, true);
  const std::string ref = kelm_test::write_reference("ref3s.wav", 3.0);
  const std::string ref_bytes = read_file(ref);
  const std::string archive_bytes = read_file(archive);

  const std::string empty_file = file_with("empty", "");
  const std::string half_archive =
      file_with("half.kelm", archive_bytes.substr(0, archive_bytes.size() / 2));
  // Four elements starting at offset 2 run past a record that holds just four floats. The entry is
  // skipped with a log line and the load still succeeds, without mel_stats.
  const std::string past_end = stats_entry_archive(
      "past_end.kelm", R"({"storage_key": "0", "offset": 2, "shape": [4], "stride": [1], "numel": 4})");
  const std::string negative_offset = stats_entry_archive(
      "negative.kelm", R"({"storage_key": "0", "offset": -2, "shape": [4], "stride": [1], "numel": 4})");
  const std::string empty_merges = file_with(
      "empty_merges.json", R"({"model": {"vocab": {"[en]": 3, "a": 20}, "merges": []}})");
  const std::string no_merges =
      file_with("no_merges.json", R"({"model": {"vocab": {"[en]": 3, "a": 20}}})");
  // 4294967296 is 2^32, which would wrap to id 0 if it were narrowed to 32 bits, so it has to be
  // refused rather than converted.
  const std::string wide_id = file_with(
      "wide_id.json", R"({"model": {"vocab": {"[en]": 3, "a": 4294967296}, "merges": []}})");
  const std::string directory = temp_path("a_directory");
  // The result is not checked: a directory left by an earlier run serves just as well.
  mkdir(directory.c_str(), 0700);

  // The header survives this cut and still announces the full sample size, so the reader must
  // compare that size with the bytes actually present.
  const std::string cut_in_samples = file_with("cut_samples.wav", ref_bytes.substr(0, 1000));
  const std::string cut_in_header = file_with("cut_header.wav", ref_bytes.substr(0, 30));
  const std::string no_samples = file_with("no_samples.wav", wav_bytes(1, 22050, 16, ""));
  const std::string rate_zero = file_with("rate0.wav", wav_bytes(1, 0, 16, pcm16(2205)));
  const std::string float_wav =
      file_with("float.wav", wav_bytes(3, 22050, 32, std::string(4 * 2205, '\0')));
  const std::string two_samples = file_with("two.wav", wav_bytes(1, 22050, 16, pcm16(2)));
  const std::string one_sample = file_with("one.wav", wav_bytes(1, 22050, 16, pcm16(1)));
  // 3000 samples at 1 Hz last 3000 seconds although the file is only about 6 KB, so the limit has
  // to work on duration and not on file size. The next file, at 1000 Hz, lasts 301 s, one second
  // over.
  const std::string at_one_hertz = file_with("one_hz.wav", wav_bytes(1, 1, 16, pcm16(3000)));
  const std::string over_five_minutes =
      file_with("301s.wav", wav_bytes(1, 1000, 16, pcm16(301 * 1000)));
  const std::string long_text(10000, 'a');

  const float inf = std::numeric_limits<float>::infinity();
  const auto read_failure = [](const std::string& path) { return "Failed to read: " + path; };
  // Order matters. A loading row that succeeds keeps its model, so the good call after it runs
  // without mel_stats or with the two-entry vocabulary, which tests those models as well. The last
  // loading row fails and so forces a reload of the good pair, on which all reference, text and
  // speed rows then run.
  const Row rows[] = {
      // Loading.
      {"archive of zero bytes", [&] { return load(empty_file, vocab); }, "Failed to load manifest"},
      {"archive cut in half", [&] { return load(half_archive, vocab); }, "Failed to load manifest"},
      {"archive is a directory", [&] { return load(directory, vocab); }, "Failed to load manifest"},
      {"entry reaching past its record", [&] { return load(past_end, vocab); }, "",
       "[manifest] Data too small for mel_stats\n", "[kelm] mel_stats:"},
      {"entry before its record", [&] { return load(negative_offset, vocab); }, "",
       "[manifest] Data too small for mel_stats\n", "[kelm] mel_stats:"},
      {"vocabulary with an empty merge list", [&] { return load(archive, empty_merges); }, "",
       "[tokenizer] Loaded 2 vocab entries, 0 merges"},
      {"vocabulary without merges", [&] { return load(archive, no_merges); },
       "Failed to load tokenizer", "[tokenizer] Failed to parse merges\n"},
      {"vocabulary id beyond 32 bits", [&] { return load(archive, wide_id); },
       "Failed to load tokenizer"},
      {"vocabulary of zero bytes", [&] { return load(archive, empty_file); },
       "Failed to load tokenizer"},
      {"vocabulary is a directory", [&] { return load(archive, directory); },
       "Failed to load tokenizer"},
      // References.
      {"zero-length WAV", [&] { return speak(TEXT, empty_file, FAST); }, read_failure(empty_file),
       "[audio_io] Not a WAV file"},
      {"WAV cut inside its samples", [&] { return speak(TEXT, cut_in_samples, FAST); },
       read_failure(cut_in_samples)},
      {"WAV cut inside its header", [&] { return speak(TEXT, cut_in_header, FAST); },
       read_failure(cut_in_header), "[audio_io] No data chunk found"},
      {"WAV without samples", [&] { return speak(TEXT, no_samples, FAST); },
       read_failure(no_samples), "[audio_io] No data chunk found"},
      {"sample rate 0", [&] { return speak(TEXT, rate_zero, FAST); }, read_failure(rate_zero),
       "[audio_io] Unsupported format"},
      {"float WAV", [&] { return speak(TEXT, float_wav, FAST); }, read_failure(float_wav),
       "[audio_io] Unsupported format"},
      {"reference is a directory", [&] { return speak(TEXT, directory, FAST); },
       read_failure(directory)},
      // The header alone sets the duration; the speaker path would read it all.
      {"3000 samples declared at 1 Hz", [&] { return speak(TEXT, at_one_hertz, FAST); },
       "Reference too long: 3000.0 s (at most 300 s)"},
      {"just over five minutes", [&] { return speak(TEXT, over_five_minutes, FAST); },
       "Reference too long: 301.0 s (at most 300 s)"},
      // Two samples still give one sample at 16 kHz; one sample gives none.
      {"reference of two samples", [&] { return speak(TEXT, two_samples, FAST); }, ""},
      {"reference of one sample", [&] { return speak(TEXT, one_sample, FAST); },
       "Synthesis failed: resample_audio: output length is 0 for 1 samples"},
      // Texts and languages.
      {"invalid UTF-8", [&] { return speak("\xff\xfe \xc3( \xe2\x82", ref, FAST); }, ""},
      {"empty text", [&] { return speak("", ref, FAST); }, ""},
      {"white space only", [&] { return speak(" \t\n ", ref, FAST); }, ""},
      {"10 000 characters", [&] { return speak(long_text, ref, FAST); }, "Text too long: ", "",
       "[gpt]"},
      {"empty language", [&] { return speak(TEXT, ref, FAST, ""); }, ""},
      // Speeds not covered by the pipeline test.
      {"speed +inf", [&] { return speak(TEXT, ref, inf); },
       "Invalid speed: inf (must be a positive finite number)"},
      {"speed -0", [&] { return speak(TEXT, ref, -0.0f); },
       "Invalid speed: -0 (must be a positive finite number)"},
      {"speed 1e30: a budget of 0 codes", [&] { return speak(TEXT, ref, 1e30f); }, "Too few codes"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Taken as a string copy before the call, since a later error may replace the text behind the
    // pointer. Rows that must succeed compare against it, so neither a successful load nor a
    // successful synthesis may clear or change the last error.
    const std::string error_before = last_error();
    const Outcome o = row.call();
    if (row.error.empty()) {
      EXPECT_TRUE(o.ok) << o.log;
      EXPECT_EQ(last_error(), error_before) << "a success leaves the last error as it was";
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_TRUE(starts_with(last_error(), row.error)) << last_error();
      // The same text has to reach both channels: the last error for the caller and the log with
      // its "[kelm] ERROR: " prefix.
      EXPECT_NE(o.log.find("[kelm] ERROR: " + row.error), std::string::npos) << o.log;
    }
    if (!row.log.empty()) EXPECT_NE(o.log.find(row.log), std::string::npos) << o.log;
    if (!row.absent.empty()) EXPECT_EQ(o.log.find(row.absent), std::string::npos) << o.log;

    // The process stays healthy: with the model (re)loaded a good call works.
    if (!kelm_current_model()) ASSERT_TRUE(load(archive, vocab).ok);
    int samples = 0;
    const Outcome good = speak(TEXT, ref, FAST, "en", &samples);
    // A fatal check, because the remaining rows would say little once a good call no longer works.
    ASSERT_TRUE(good.ok) << good.log;
    // Beyond success, the length must fit some code count within the budget; -1 is taken to mean
    // that none does. With 4 codes that is 4 frames, stretched to 4.35 and cut to 4, so 1024
    // samples.
    EXPECT_NE(kelm_test::codes_for_samples(samples, FAST_BUDGET), -1) << samples;
  }
  // The model is global to the process, so it is released here rather than left for whichever test
  // runs next.
  kelm_unload();
}
