// Model lifetime and error reporting through the public functions.
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "kelm.h"
#include "kelm/errors.h"
#include "engine/model.h"
#include "kelm_fixtures.h"

using kelm_test::stats_archive;
using kelm_test::temp_path;
using kelm_test::tiny_vocab;

namespace {

// Turns the null that kelm_get_last_error gives a thread without an error into an empty string,
// since building a std::string from a null pointer is undefined. A test that must tell "no error"
// from an empty text has to call kelm_get_last_error itself.
std::string last_error() {
  const char* e = kelm_get_last_error();
  return e ? e : "";
}

}  // namespace

TEST(KelmLoad, FailuresReturnMinusOneWithTheirTextAndLeaveNoModel) {
  const std::string vocab = tiny_vocab();
  const std::string archive = stats_archive("ok.kelm", {80}, true);
  const std::string not_zip = temp_path("not_a_zip.kelm");
  kelm_test::write_file(not_zip, "this is not a zip archive");
  const std::string no_manifest = temp_path("no_manifest.kelm");
  {
    // The inner block ends the writer's lifetime before any case tries to load the file.
    ArchiveWriter writer(no_manifest);
    writer.set_manifest_record("");
    writer.add_raw_record("data/0", std::string(16, '\0'));
  }
  struct Case {
    const char* label;
    const char* model;
    const char* vocab;
    const char* error;
  };
  // The rows hold raw pointers into the strings above, so those strings must outlive the loop
  // unchanged. Each row spoils one argument and keeps the other good, so the expected text can
  // only come from that one fault.
  const Case cases[] = {
      {"null model path", nullptr, vocab.c_str(), "model_path and vocab_path required"},
      {"null vocab path", archive.c_str(), nullptr, "model_path and vocab_path required"},
      {"missing vocabulary", archive.c_str(), "/nonexistent/vocab.json", "Failed to load tokenizer"},
      {"missing archive", "/nonexistent/model.kelm", vocab.c_str(), "Failed to load manifest"},
      {"not a zip", not_zip.c_str(), vocab.c_str(), "Failed to load manifest"},
      {"no manifest", no_manifest.c_str(), vocab.c_str(), "Failed to load manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelm_load(c.model, c.vocab), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(last_error(), c.error);
    // The prefix and the newline are part of the search, so the message must end its log line,
    // while other lines may stand around it.
    EXPECT_NE(err.find(std::string("[kelm] ERROR: ") + c.error + "\n"), std::string::npos) << err;
    EXPECT_EQ(kelm_current_model(), nullptr);
  }
  // After all those failures a good load still works.
  ASSERT_EQ(kelm_load(archive.c_str(), vocab.c_str()), 0);
  kelm_unload();
}

TEST(KelmLoad, LifecycleSecondLoadRefusedUnloadTwiceHarmless) {
  const std::string vocab = tiny_vocab();
  const std::string archive = stats_archive("stats80.kelm", {80}, true);
  testing::internal::CaptureStderr();
  ASSERT_EQ(kelm_load(archive.c_str(), vocab.c_str()), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[kelm] Archive: 1 tensors\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[kelm] mel_stats: [80]\n"), std::string::npos) << log;
  // The archive holds only the mel_stats tensor, so no decoder weight is found, and the load still
  // returns 0.
  EXPECT_NE(log.find("[kelm] GPTDecoder: 0/372 weights\n"), std::string::npos) << log;
  KELMModel* first = kelm_current_model();

  EXPECT_EQ(kelm_load(archive.c_str(), vocab.c_str()), -1);
  EXPECT_EQ(last_error(), "Model already loaded");
  EXPECT_EQ(kelm_current_model(), first);
  EXPECT_TRUE(first->loaded);

  // A marker value: it must still be 42 after both refused calls, which shows that they leave the
  // caller's count alone.
  int n = 42;
  EXPECT_EQ(kelm_tts("a", nullptr, "en", &n, 1.0f), nullptr);
  EXPECT_EQ(last_error(), "Bad args");
  EXPECT_EQ(kelm_tts("a", "ref.wav", "en", nullptr, 1.0f), nullptr);
  EXPECT_EQ(last_error(), "Bad args");
  EXPECT_EQ(n, 42);

  kelm_unload();
  kelm_unload();
  EXPECT_EQ(kelm_current_model(), nullptr);
  // The same call with complete arguments, so only the unloaded model can make it fail.
  EXPECT_EQ(kelm_tts("a", "ref.wav", "en", &n, 1.0f), nullptr);
  EXPECT_EQ(last_error(), "Not loaded");
  // Not loaded wins over bad arguments.
  EXPECT_EQ(kelm_tts(nullptr, nullptr, nullptr, nullptr, 1.0f), nullptr);
  EXPECT_EQ(last_error(), "Not loaded");
  EXPECT_EQ(kelm_tts_to_file("a", "ref.wav", "en", "out.wav", 1.0f), -1);
  EXPECT_EQ(last_error(), "Not loaded");
}

TEST(KelmLoad, MelStatsMissingOrWithoutDimensions) {
  const std::string vocab = tiny_vocab();
  struct Case {
    const char* label;
    std::string archive;
    bool warns;
  };
  // An absent entry passes without a warning, while an entry with an empty shape is warned about;
  // both leave the model's mel_stats undefined.
  const Case cases[] = {
      {"no mel_stats entry", stats_archive("no_stats.kelm", {80}, false), false},
      {"mel_stats without dimensions", stats_archive("scalar_stats.kelm", {}, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    ASSERT_EQ(kelm_load(c.archive.c_str(), vocab.c_str()), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // Comparing the search result with the flag checks both directions: the warning must appear in
    // the second case and must not in the first.
    EXPECT_EQ(log.find("[kelm] WARN: no mel_stats\n") != std::string::npos, c.warns) << log;
    EXPECT_EQ(log.find("[kelm] mel_stats:"), std::string::npos) << log;
    EXPECT_FALSE(kelm_current_model()->mel_stats.defined());
    // Needed in each round, as the next kelm_load would otherwise return -1 for a model already
    // loaded.
    kelm_unload();
  }
}

TEST(LastError, PerThreadKeptAfterSuccessAndCut) {
  set_error("first %d", 1);
  EXPECT_EQ(last_error(), "first 1");

  // Starts as non-null so that the null seen after the join must have been written by the thread,
  // which has set no error of its own.
  const char* other_thread_error = "unset";
  std::thread([&] { other_thread_error = kelm_get_last_error(); }).join();
  EXPECT_EQ(other_thread_error, nullptr);

  ManifestData* none = manifest_open(nullptr);  // a call that succeeds in its own way
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(last_error(), "first 1");

  const std::string long_text(3000, 'x');
  // Passed as an argument to "%s" so that the text isn't read as a format. Of its 3000 characters
  // the first 2047 are kept, which with the terminating null make 2048 bytes.
  set_error("%s", long_text.c_str());
  EXPECT_EQ(last_error(), std::string(2047, 'x'));
}

TEST(ErrorBarrier, EveryExceptionBecomesAFailureWithItsMessage) {
  struct Case {
    const char* label;
    std::function<int()> body;
    const char* expected;
  };
  // The bodies that only throw spell out their int return type; it would otherwise be deduced as
  // void, which doesn't convert to std::function<int()>.
  const Case cases[] = {
      {"c10::Error", [] { TORCH_CHECK(false, "tensor trouble"); return 0; },
       "step failed: tensor trouble"},
      {"std::exception", []() -> int { throw std::runtime_error("plain trouble"); },
       "step failed: plain trouble"},
      {"anything else", []() -> int { throw 7; }, "step failed: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kelm_guard("step failed", -1, c.body), -1);
    testing::internal::GetCapturedStderr();
    // The match is exact, so for c10::Error the text must be the bare message, without the
    // backtrace that its what() can carry.
    EXPECT_EQ(last_error(), c.expected);
  }
  // Without an exception the body's own 5 comes back, not the fallback -1.
  EXPECT_EQ(kelm_guard("step failed", -1, [] { return 5; }), 5);
}
