// The encoders of kelm_audio.h: every format starts with a readable header,
// grows with each chunk, and failures (an unknown format, a sink that refuses
// its bytes, a use after the end) come back as -1 or NULL with a reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kelm_audio.h"

namespace {

// Drives the encoder functions through a callback that gathers their bytes in a Collected or
// refuses them. An encoder is opened with a format name, a rate, the callback and its user
// pointer, takes float chunks, is finished and then freed; the tests walk that order for the
// formats in format_cases and then break it on purpose. Failures are told by the return value,
// with the reason fetched through last_error.
constexpr int RATE = 24000;
// A quarter of a second at RATE.
constexpr int CHUNK = 6000;

struct Collected {
  std::string bytes;
  bool refuse = false;
};

// Sink handed to the encoders: 0 accepts the bytes, 1 refuses them, and a refusal is decided
// before anything is appended.
int collect(const void* bytes, size_t size, void* user) {
  auto* out = static_cast<Collected*>(user);
  if (out->refuse) return 1;
  out->bytes.append(static_cast<const char*>(bytes), size);
  return 0;
}

// The peak of 0.3 stays inside [-1, 1], so no sample is clipped.
std::vector<float> tone(int count) {
  std::vector<float> samples(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / RATE);
  return samples;
}

std::string last_error() {
  const char* e = kelm_get_last_error();
  // A std::string cannot be built from a null pointer, so a missing error becomes an empty string.
  return e ? e : "";
}

struct FormatCase {
  const char* name;
  const char* content_type;
  const char* file;
  std::string magic;  // how the stream's first bytes start
};

const std::vector<FormatCase>& format_cases() {
  // The order matters: entry i must be the format that kelm_audio_format_name(i) returns. The
  // upper-case x.MP3 makes the path lookup prove that it ignores case.
  static const std::vector<FormatCase> cases = {
      {"mp3", "audio/mpeg", "x.MP3", "ID3"},     {"opus", "audio/ogg", "x.opus", "OggS"},
      {"aac", "audio/aac", "x.aac", "\xFF"},     {"flac", "audio/flac", "x.flac", "fLaC"},
      {"wav", "audio/wav", "x.wav", "RIFF"},     {"pcm", "audio/pcm", "x.raw", ""},
  };
  return cases;
}

}  // namespace

TEST(KelmAudio, FormatsHaveNamesMediaTypesAndExtensions) {
  ASSERT_EQ(kelm_audio_format_count(), static_cast<int>(format_cases().size()));
  for (size_t i = 0; i < format_cases().size(); ++i) {
    const FormatCase& c = format_cases()[i];
    EXPECT_STREQ(kelm_audio_format_name(static_cast<int>(i)), c.name);
    EXPECT_STREQ(kelm_audio_format_content_type(c.name), c.content_type);
    EXPECT_STREQ(kelm_audio_format_for_path(c.file), c.name) << c.file;
  }
  // The last extension counts, not the .mp3 of the directory, and ogg leads to opus although it is
  // not a format name itself.
  EXPECT_STREQ(kelm_audio_format_for_path("dir.mp3/take.ogg"), "opus");
  EXPECT_EQ(kelm_audio_format_name(-1), nullptr);
  EXPECT_EQ(kelm_audio_format_content_type("ogg"), nullptr);
  EXPECT_EQ(kelm_audio_format_for_path("speech.m4a"), nullptr);
  // An extension that merely begins with mp3 does not match.
  EXPECT_EQ(kelm_audio_format_for_path(".mp3x"), nullptr);
}

TEST(KelmAudio, EveryFormatStreamsFromTheFirstChunkAndEnds) {
  const std::vector<float> samples = tone(CHUNK);
  for (const FormatCase& c : format_cases()) {
    Collected out;
    KelmEncoder* encoder = kelm_encoder_open(c.name, RATE, collect, &out);
    ASSERT_NE(encoder, nullptr) << c.name << ": " << last_error();
    ASSERT_EQ(kelm_encoder_write(encoder, samples.data(), CHUNK), 0) << c.name;
    const size_t after_first = out.bytes.size();
    EXPECT_GT(after_first, c.magic.size()) << c.name;
    EXPECT_EQ(out.bytes.compare(0, c.magic.size(), c.magic), 0) << c.name;
    ASSERT_EQ(kelm_encoder_write(encoder, samples.data(), CHUNK), 0) << c.name;
    EXPECT_GT(out.bytes.size(), after_first) << c.name;
    ASSERT_EQ(kelm_encoder_finish(encoder), 0) << c.name << ": " << last_error();
    // A finished encoder refuses more samples but still has to be freed.
    EXPECT_EQ(kelm_encoder_write(encoder, samples.data(), CHUNK), -1) << c.name;
    EXPECT_NE(last_error().find("the stream has ended"), std::string::npos) << last_error();
    kelm_encoder_free(encoder);
  }
}

TEST(KelmAudio, PcmIsClipped16BitLittleEndian) {
  Collected out;
  KelmEncoder* encoder = kelm_encoder_open("pcm", RATE, collect, &out);
  ASSERT_NE(encoder, nullptr);
  const float samples[] = {0.0f, 1.0f, -2.0f, 0.5f, NAN};
  ASSERT_EQ(kelm_encoder_write(encoder, samples, 5), 0);
  kelm_encoder_free(encoder);
  // Samples are clipped to [-1, 1], scaled by 32767 and cut toward zero: -2.0 becomes -32767, 0.5
  // gives 16383.5 and so 16383, and NaN becomes 0.
  const std::vector<int16_t> expected = {0, 32767, -32767, 16383, 0};
  ASSERT_EQ(out.bytes.size(), 2 * expected.size());
  std::vector<int16_t> got(expected.size());
  // The copy takes the host's byte order, so this comparison holds on a little-endian machine.
  std::memcpy(got.data(), out.bytes.data(), out.bytes.size());
  EXPECT_EQ(got, expected);
}

TEST(KelmAudio, FailuresComeBackWithTheirReason) {
  Collected out;
  EXPECT_EQ(kelm_encoder_open("ogg", RATE, collect, &out), nullptr);
  EXPECT_NE(last_error().find("unknown audio format 'ogg'"), std::string::npos) << last_error();
  EXPECT_EQ(kelm_encoder_open("mp3", 0, collect, &out), nullptr);
  EXPECT_EQ(kelm_encoder_open("mp3", RATE, nullptr, &out), nullptr);
  EXPECT_EQ(kelm_encoder_write(nullptr, nullptr, 0), -1);
  EXPECT_EQ(kelm_encoder_finish(nullptr), -1);

  // A sink that refuses its bytes fails the write, and the stream stays failed.
  const std::vector<float> samples = tone(CHUNK);
  for (const char* format : {"mp3", "flac", "wav"}) {
    Collected refusing;
    KelmEncoder* encoder = kelm_encoder_open(format, RATE, collect, &refusing);
    ASSERT_NE(encoder, nullptr) << format;
    // The sink accepts bytes until here, so the open succeeds and the write is the first call to
    // fail.
    refusing.refuse = true;
    EXPECT_EQ(kelm_encoder_write(encoder, samples.data(), CHUNK), -1) << format;
    EXPECT_EQ(kelm_encoder_finish(encoder), -1) << format;
    EXPECT_NE(last_error().find("the stream already failed"), std::string::npos) << last_error();
    kelm_encoder_free(encoder);
  }
}
