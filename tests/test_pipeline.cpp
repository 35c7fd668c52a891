// End to end on the full-size random model: load, synthesis, files, failures.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "full_model.h"
#include "kelm.h"
#include "reference_audio.h"
#include "test_support.h"

using kelm_test::FullModelTest;
using kelm_test::write_reference;

namespace {

const char* const TEXT = "a short test sentence";
// A large speed keeps the code budget small: trunc(602 / 60.2) = 10 codes.
constexpr float FAST = 60.2f;

struct Synthesis {
  std::vector<float> samples;
  // Stays -1 when the token line is missing from the log, which sets it apart from a decoder that
  // reported 0 tokens.
  int codes = -1;
  int chunks = 0;
  std::string log;
  bool ok = false;
};

// Runs one synthesis through the C interface and reads the code and chunk counts from its stderr
// log, so both counts depend on the exact wording of those log lines. The caller sets the seed
// beforehand; without it the result depends on what ran earlier.
Synthesis synthesize(const std::string& ref, float speed, const char* text = TEXT) {
  Synthesis s;
  int n = -1;
  testing::internal::CaptureStderr();
  float* out = kelm_tts(text, ref.c_str(), "en", &n, speed);
  s.log = testing::internal::GetCapturedStderr();
  std::smatch m;
  if (std::regex_search(s.log, m, std::regex(R"(\[gpt\] Pass 1: (\d+) audio tokens)"))) {
    s.codes = std::stoi(m[1]);
  }
  // Each pass moves one character beyond the last match before searching again, so every
  // occurrence counts once. One such line is taken as one chunk of the reference.
  for (size_t at = 0; (at = s.log.find("PerceiverResampler output", at)) != std::string::npos; ++at) {
    ++s.chunks;
  }
  s.ok = out != nullptr;
  // The samples are copied out before the buffer is released with free(), as the caller owns it.
  // On failure the count must be 0; the initial -1 shows up a call that never sets it.
  if (out) s.samples.assign(out, out + n);
  else EXPECT_EQ(n, 0);
  free(out);
  return s;
}

std::string last_error() {
  const char* e = kelm_get_last_error();
  // Building a std::string from a null pointer is undefined, so no recorded error becomes an empty
  // text.
  return e ? e : "";
}

// Samples the vocoder gives for M codes: 256 per frame after both stretches.
int expected_samples(int codes) {
  // Ten codes give 4 * 7 = 28 frames, then 28 * 24000 / 22050 = 30.48, cut to 30, and 256 * 30 =
  // 7680 samples. The cut must come before the factor 256. Fewer than 3 codes would make the
  // result negative.
  const int64_t frames = 4 * static_cast<int64_t>(codes - 3);
  return 256 * static_cast<int>(static_cast<double>(frames) * 24000.0 / 22050.0);
}

}  // namespace

class Pipeline : public FullModelTest {
 protected:
  static std::string reference() {
    // The static makes the file once per process, on first use, and all later tests share its
    // path.
    static const std::string path = write_reference("ref3s.wav", 3.0);
    return path;
  }
};

TEST_F(Pipeline, LoadFillsEveryModule) {
  // The closing newline in each entry makes the match cover the whole count, so a line with
  // further text after it does not pass.
  for (const char* line : {"[kelm] ConditioningEncoder: 38/38 weights\n",
                           "[kelm] PerceiverResampler: 20/20 weights\n",
                           "[kelm] GPTDecoder: 372/372 weights\n",
                           "[kelm] SpeakerEncoder: 218 weights loaded\n",
                           "[kelm] HifiDecoder: 165/165 weights\n", "[kelm] mel_stats: [80]\n"}) {
    EXPECT_NE(load_log_.find(line), std::string::npos) << line;
  }
}

TEST_F(Pipeline, SamplesMatchTheCodeCountAndAreFinite) {
  torch::manual_seed(11);
  const Synthesis s = synthesize(reference(), FAST);
  ASSERT_TRUE(s.ok) << s.log;
  // This guards expected_samples, which has no sensible value below 3 codes. The upper bound of 10
  // is the budget at FAST.
  ASSERT_GE(s.codes, 3);
  EXPECT_LE(s.codes, 10);
  EXPECT_EQ(static_cast<int>(s.samples.size()), expected_samples(s.codes));
  for (float v : s.samples) ASSERT_TRUE(std::isfinite(v));
  char done[64];
  snprintf(done, sizeof done, "[kelm] Done: %zu samples", s.samples.size());
  EXPECT_NE(s.log.find(done), std::string::npos) << s.log;
}

TEST_F(Pipeline, SameSeedSameSpeechOtherSeedOther) {
  // The seed goes to Torch's global generator and must be set again before each run, because a
  // synthesis draws from it and leaves it advanced. The vectors are compared exactly, without
  // tolerance.
  torch::manual_seed(5);
  const Synthesis a = synthesize(reference(), FAST);
  torch::manual_seed(5);
  const Synthesis b = synthesize(reference(), FAST);
  torch::manual_seed(6);
  const Synthesis c = synthesize(reference(), FAST);
  ASSERT_TRUE(a.ok && b.ok && c.ok);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_NE(a.samples, c.samples);
}

TEST_F(Pipeline, WritesA16BitWavFile) {
  const std::string out = kelm_test::temp_path("speech.wav");
  torch::manual_seed(3);
  const Synthesis s = synthesize(reference(), FAST);
  torch::manual_seed(3);
  testing::internal::CaptureStderr();
  ASSERT_EQ(kelm_tts_to_file(TEXT, reference().c_str(), "en", out.c_str(), FAST), 0);
  testing::internal::GetCapturedStderr();
  // The in-memory run with the same seed supplies the sample count. The file then holds a 44-byte
  // header and 2 bytes per sample.
  EXPECT_EQ(kelm_test::read_file(out).size(), 44 + 2 * s.samples.size());
}

TEST_F(Pipeline, StereoAndLongReferences) {
  struct Case {
    const char* label;
    double seconds;
    int rate;
    int channels;
    int chunks;
  };
  const Case cases[] = {
      {"stereo 44.1 kHz", 2.0, 44100, 2, 1},
      {"13 s: two chunks", 13.0, 22050, 1, 2},
      {"30 s: at most four chunks", 30.0, 16000, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The name carries channels and rate but not the duration, so a new case with the same two
    // values would share its file name with an existing one.
    const std::string ref = write_reference(std::string("ref_") + std::to_string(c.channels) + "_" +
                                                std::to_string(c.rate) + ".wav",
                                            c.seconds, c.rate, c.channels);
    torch::manual_seed(1);
    const Synthesis s = synthesize(ref, FAST);
    ASSERT_TRUE(s.ok) << s.log;
    EXPECT_EQ(s.chunks, c.chunks);
    EXPECT_EQ(static_cast<int>(s.samples.size()), expected_samples(s.codes));
  }
}

TEST_F(Pipeline, FailuresReturnNullWithTheirText) {
  const std::string ref = reference();
  const std::string missing = kelm_test::temp_path("missing.wav");
  const std::string eight_bit = kelm_test::temp_path("eight_bit.wav");
  {
    // A RIFF header announcing 8-bit samples.
    std::string bytes = "RIFF....WAVEfmt ";
    const unsigned char fmt[] = {16, 0, 0, 0, 1, 0, 1, 0, 0x22, 0x56, 0, 0, 0x22, 0x56, 0, 0, 1, 0, 8, 0};
    bytes.append(reinterpret_cast<const char*>(fmt), sizeof fmt);
    bytes += std::string("data\4\0\0\0", 8) + "\x80\x80\x80\x80";
    kelm_test::write_file(eight_bit, bytes);
  }
  std::string many_words;
  for (int i = 0; i < 450; ++i) many_words += "ab ";
  struct Case {
    const char* label;
    std::string ref;
    std::string text;
    float speed;
    std::string error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The code budget is 602 / speed, truncated. Speed 602 leaves a single code, while 1e-9 asks for
  // about 6e11, far beyond a 32-bit int. NaN has a row of its own because every ordered comparison
  // with it is false, so a check written as speed <= 0 would let it through.
  const Case cases[] = {
      {"missing reference", missing, TEXT, FAST, "Failed to read: " + missing},
      {"8-bit reference", eight_bit, TEXT, FAST, "Failed to read: " + eight_bit},
      {"one code", ref, TEXT, 602.0f, "Too few codes"},
      {"speed 0", ref, TEXT, 0.0f, "Invalid speed: 0 (must be a positive finite number)"},
      {"speed -1", ref, TEXT, -1.0f, "Invalid speed: -1 (must be a positive finite number)"},
      {"speed NaN", ref, TEXT, nan, "Invalid speed: nan (must be a positive finite number)"},
      {"speed 1e-9", ref, TEXT, 1e-9f,
       "Invalid speed: 1e-09 (too small: 602 / speed must fit a 32-bit int)"},
      {"too many tokens", ref, many_words, FAST, "Text too long: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    torch::manual_seed(2);
    const Synthesis s = synthesize(c.ref, c.speed, c.text.c_str());
    EXPECT_FALSE(s.ok);
    // The token count of the long text depends on the vocabulary: compare its prefix.
    EXPECT_EQ(last_error().substr(0, c.error.size()), c.error);
    // Gradient mode is a per-thread setting that inference code commonly switches off. An early
    // exit must hand it back enabled, or the failure would change the caller's own Torch code.
    EXPECT_TRUE(torch::GradMode::is_enabled());
  }
}

TEST_F(Pipeline, FileFailuresSayWhy) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(kelm_tts_to_file(TEXT, reference().c_str(), "en", nullptr, FAST), -1);
  const std::string no_path_log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(last_error(), "Bad args");
  EXPECT_EQ(no_path_log.find("[gpt]"), std::string::npos) << "a missing path fails before any work";

  testing::internal::CaptureStderr();
  // Here the arguments are valid and the synthesis itself can succeed; only creating the file
  // fails. The log names the cause and the last error names the path.
  EXPECT_EQ(kelm_tts_to_file(TEXT, reference().c_str(), "en", "/nonexistent/dir/out.wav", FAST), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[audio_io] Cannot create: /nonexistent/dir/out.wav"), std::string::npos) << log;
  EXPECT_EQ(last_error(), "Failed to write: /nonexistent/dir/out.wav");
}

// Speed 0.5 asks for 1204 codes, which the decoder's positions cap at 606. The
// short run under the sanitizers takes the same long synthesis at a budget of
// 120 (602 / 5), below the cap: the memory faults it looks for show there too,
// at a fifth of the decoder steps, which are its slowest work.
TEST_F(Pipeline, SlowSpeedIsCappedToTheDecoderPositions) {
  const bool short_run = kelm_test::short_run();
  torch::manual_seed(4);
  const Synthesis s = synthesize(reference(), short_run ? 5.0f : 0.5f);
  ASSERT_TRUE(s.ok) << s.log;
  // The budget is only an upper bound on the codes, so the exact check is the next one, which ties
  // the sample count to the number of codes reported.
  EXPECT_LE(s.codes, short_run ? 120 : 606);
  EXPECT_EQ(static_cast<int>(s.samples.size()), expected_samples(s.codes));
}
