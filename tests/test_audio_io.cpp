// WAV reader and writer: chunk layouts assembled from bytes, rejected formats,
// the written header and sample conversion, and files exchanged with sox and
// Python's wave module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "audio_io/audio_io.h"
#include "test_support.h"

namespace {

using kelm_test::read_file;
using kelm_test::temp_path;
using kelm_test::write_file;

// 16-bit samples are expected to map to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5. The
// writer tests below use 32767 instead.
constexpr double kPcmScale = 32768.0;

// Little-endian byte assembly of RIFF files.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// The low half goes first, so 0x12345678 becomes the bytes 78 56 34 12.
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A chunk with its header; bodies of odd length get their pad byte.
std::string chunk(const std::string& id, const std::string& body) {
  // The declared size leaves out the pad byte: the body "abc" declares 3 but occupies 8 + 3 + 1 =
  // 12 bytes.
  return id + le32(static_cast<uint32_t>(body.size())) + body +
         (body.size() % 2 ? std::string(1, '\0') : std::string());
}

// A chunk header that declares `size` bytes, followed by `body` as it is.
std::string chunk_claiming(const std::string& id, uint32_t size, const std::string& body) {
  // Neither matches the size to the body nor pads it, which lets a case declare more data than the
  // file holds.
  return id + le32(size) + body;
}

std::string fmt_chunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                      const std::string& extra = "") {
  // Two channels of 16 bits give 4 bytes per frame, and 44100 Hz then gives a byte rate of 176400.
  // The byte rate is an unsigned product, so the case with rate 0x80000000 simply wraps to 0.
  // Bytes in `extra` lengthen the chunk beyond its basic 16.
  const uint16_t block_align = static_cast<uint16_t>(channels * bits / 8);
  return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * block_align) +
                           le16(block_align) + le16(bits) + extra);
}

// The cast keeps the two's complement bits: -200 becomes 0xFF38 and is stored as 38 FF.
std::string pcm(const std::vector<int16_t>& samples) {
  std::string bytes;
  for (const int16_t s : samples) bytes += le16(static_cast<uint16_t>(s));
  return bytes;
}

// The RIFF size counts "WAVE" and the chunks, but not the 8 bytes of "RIFF" and the size itself.
std::string riff(const std::vector<std::string>& chunks) {
  std::string body = "WAVE";
  for (const auto& c : chunks) body += c;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// The casts to unsigned char prevent sign extension: where char is signed, a low byte of 0x80
// would otherwise set all the bits above it. The caller must make sure that at + 1 is inside the
// string.
uint16_t u16_at(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// The upper half is widened before the shift, since a value such as 0x8000 shifted by 16 would not
// fit a signed int.
uint32_t u32_at(const std::string& bytes, size_t at) {
  return u16_at(bytes, at) | static_cast<uint32_t>(u16_at(bytes, at + 2)) << 16;
}

std::vector<int16_t> pcm_after_header(const std::string& bytes) {
  std::vector<int16_t> samples;
  // 44 is the 12-byte RIFF header plus 24 bytes of fmt chunk and the 8-byte data header, so this
  // fits only files laid out as WritesMono24kHeader expects. A file shorter than that gives an
  // empty list.
  for (size_t at = 44; at + 1 < bytes.size(); at += 2) {
    samples.push_back(static_cast<int16_t>(u16_at(bytes, at)));
  }
  return samples;
}

// Three stereo frames with both int16 extremes. The two values of each frame differ, so swapped
// channels would be noticed.
const std::vector<int16_t> kStereo = {-32768, 32767, 0, 16384, -1, 1};

// Keeps the last buffer and the last stderr text of the reader, so that a test can check status,
// fields and log line after one call.
class WavReadTest : public testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so the samples are released on that path too.
  void TearDown() override { audio_free(&buf_); }

  // Reads `bytes` from a file into buf_; returns the status and keeps the log.
  int read_bytes(const std::string& bytes) {
    write_file(path_, bytes);
    return read_path(path_);
  }

  int read_path(const std::string& path) {
    // Releases the previous result first, which lets one test read many files into buf_ in a loop.
    audio_free(&buf_);
    return read_into(path, &buf_);
  }

  // Takes the output buffer as an argument so that a test can pass one whose samples must not go
  // to audio_free. The capture ends before the status is returned, as only one stderr capture can
  // be active at a time.
  int read_into(const std::string& path, AudioBuffer* out) {
    testing::internal::CaptureStderr();
    const int status = audio_read_wav(path.c_str(), out);
    log_ = testing::internal::GetCapturedStderr();
    return status;
  }

  void expect_samples(const std::vector<int16_t>& expected) {
    // The count covers all channels. A mismatch leaves this helper before the loop could run past
    // the buffer, but the calling test goes on.
    ASSERT_EQ(buf_.num_samples, static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      // Exact comparison is right here: an int16 divided by 32768, a power of two, has an exact
      // float value.
      EXPECT_EQ(buf_.samples[i], static_cast<float>(expected[i] / kPcmScale)) << "sample " << i;
    }
  }

  const std::string path_ = temp_path("read.wav");
  AudioBuffer buf_;
  std::string log_;
};

TEST_F(WavReadTest, ReadsStereoInterleaved) {
  ASSERT_EQ(read_bytes(riff({fmt_chunk(1, 2, 44100, 16), chunk("data", pcm(kStereo))})), 0);
  EXPECT_EQ(buf_.channels, 2);
  EXPECT_EQ(buf_.sample_rate, 44100);
  // 12 data bytes at 4 bytes per frame make 3 frames.
  EXPECT_EQ(buf_.num_frames, 3);
  expect_samples(kStereo);
  EXPECT_EQ(log_, "[audio_io] Read " + path_ + ": 3 frames, 44100 Hz, 2 ch\n");
}

TEST_F(WavReadTest, ReadsChunkLayoutsOfOtherWriters) {
  const std::vector<int16_t> samples = {100, -200, 300};
  const std::string fmt = fmt_chunk(1, 1, 22050, 16);
  const std::string data = chunk("data", pcm(samples));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int16_t> expected;
  };
  std::string unset_riff_size = riff({fmt, data});
  // Bytes 4 to 7 hold the RIFF size; the largest 32-bit value there contradicts the real length,
  // and the file must still be read.
  unset_riff_size.replace(4, 4, le32(0xFFFFFFFF));
  // Different layouts around the same three samples. In the odd-sized case the data chunk has 7
  // bytes, so the last byte is half a sample and gets dropped. In the case with two data chunks,
  // the result must be the three samples of the second, not the two of the first.
  const std::vector<Case> cases = {
      {"LIST chunk between fmt and data",
       riff({fmt, chunk("LIST", "INFO" + chunk("ISFT", "kelm")), data}), samples},
      {"odd-sized chunk with pad byte", riff({fmt, chunk("junk", "abc"), data}), samples},
      {"fmt of 18 bytes", riff({fmt_chunk(1, 1, 22050, 16, le16(0)), data}), samples},
      {"chunk before fmt", riff({chunk("bext", "xy"), fmt, data}), samples},
      {"chunk after data", riff({fmt, data, chunk("LIST", "INFO")}), samples},
      {"odd-sized data keeps whole samples", riff({fmt, chunk("data", pcm(samples) + "\x7f")}),
       samples},
      {"later data replaces earlier", riff({fmt, chunk("data", pcm({1, 2})), data}), samples},
      {"RIFF size ignored", unset_riff_size, samples},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(read_bytes(c.bytes), 0) << log_;
    EXPECT_EQ(buf_.sample_rate, 22050);
    EXPECT_EQ(buf_.channels, 1);
    EXPECT_EQ(buf_.num_frames, static_cast<int32_t>(c.expected.size()));
    expect_samples(c.expected);
  }
}

TEST_F(WavReadTest, RejectsWithTheirLines) {
  const std::string data = chunk("data", pcm({1, 2}));
  const std::string fmt = fmt_chunk(1, 1, 22050, 16);
  const std::string unsupported = "[audio_io] Unsupported format (need 16-bit PCM): " + path_ + "\n";
  const std::string no_data = "[audio_io] No data chunk found: " + path_ + "\n";
  const std::string not_wav = "[audio_io] Not a WAV file: " + path_ + "\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected_log;
  };
  // The expected line shows how far the reader got. Data that comes before any fmt chunk counts as
  // an unsupported format, and an unusable fmt chunk spoils the file even after good data. Data
  // chunks that declare more than the file holds fail without a line. The two sizes near 4 GiB
  // probe 32-bit arithmetic: 0xFFFFFFFF plus its pad byte would wrap to 0, while 0xFFFFFFFE has no
  // pad byte.
  const std::vector<Case> cases = {
      {"8-bit", riff({fmt_chunk(1, 1, 22050, 8), data}), unsupported},
      {"24-bit", riff({fmt_chunk(1, 1, 22050, 24), data}), unsupported},
      {"float", riff({fmt_chunk(3, 1, 22050, 32), data}), unsupported},
      {"extensible", riff({fmt_chunk(0xFFFE, 1, 22050, 16, le16(22) + std::string(22, '\0')), data}),
       unsupported},
      {"rate 0", riff({fmt_chunk(1, 1, 0, 16), data}), unsupported},
      {"rate beyond 31 bits", riff({fmt_chunk(1, 1, 0x80000000u, 16), data}), unsupported},
      {"channels 0", riff({fmt_chunk(1, 0, 22050, 16), data}), unsupported},
      {"data before fmt", riff({data, fmt}), unsupported},
      {"unusable fmt after data", riff({fmt, data, fmt_chunk(1, 0, 22050, 16)}), unsupported},
      {"no data chunk", riff({fmt}), no_data},
      {"empty data", riff({fmt, chunk("data", "")}), no_data},
      {"one data byte", riff({fmt, chunk("data", "\x01")}), no_data},
      {"fmt cut short", riff({chunk_claiming("fmt ", 16, "\x01\x00\x01\x00")}), no_data},
      {"not RIFF", "RIFX" + riff({fmt, data}).substr(4), not_wav},
      {"not WAVE", "RIFF" + le32(4) + "AVI " + fmt + data, not_wav},
      {"shorter than 12 bytes", "RIFF" + le32(4), not_wav},
      {"data past end of file", riff({fmt, chunk_claiming("data", 100, pcm({1, 2}))}), ""},
      {"data size near 4 GiB", riff({fmt, chunk_claiming("data", 0xFFFFFFFFu, pcm({1, 2}))}), ""},
      {"even data size near 4 GiB", riff({fmt, chunk_claiming("data", 0xFFFFFFFEu, pcm({1}))}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path_, c.bytes);
    // The output starts with leftovers in its fields to show that a failed read resets them. Its
    // samples pointer refers to a local variable, hence read_into, which does not call audio_free.
    float stale = 0.0f;
    AudioBuffer out{&stale, 7, 7, 7, 7};
    EXPECT_EQ(read_into(path_, &out), -1);
    EXPECT_EQ(log_, c.expected_log);
    EXPECT_EQ(out.samples, nullptr);
    // Untouched fields would add up to 28.
    EXPECT_EQ(out.num_samples + out.sample_rate + out.channels + out.num_frames, 0);
  }
}

TEST_F(WavReadTest, MissingFileAndNullArguments) {
  const std::string missing = temp_path("missing.wav");
  EXPECT_EQ(read_path(missing), -1);
  EXPECT_EQ(log_, "[audio_io] Cannot open: " + missing + "\n");

  // Called directly, because the fixture's helpers take a std::string and cannot pass a null path.
  // Null arguments fail without a log line.
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio_read_wav(nullptr, &buf_), -1);
  EXPECT_EQ(audio_read_wav(path_.c_str(), nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Writes to one fixed path and keeps the log, so a test can read the file back and compare its
// bytes.
class WavWriteTest : public testing::Test {
 protected:
  int write(const AudioBuffer& buf) {
    testing::internal::CaptureStderr();
    const int status = audio_write_wav(path_.c_str(), &buf);
    log_ = testing::internal::GetCapturedStderr();
    return status;
  }

  const std::string path_ = temp_path("written.wav");
  std::string log_;
};

TEST_F(WavWriteTest, WritesMono24kHeader) {
  std::vector<float> samples(5, 0.0f);
  // The fields are samples, sample count, rate, channels and frames, in that order.
  ASSERT_EQ(write(AudioBuffer{samples.data(), 5, 24000, 1, 5}), 0);
  const std::string bytes = read_file(path_);
  ASSERT_EQ(bytes.size(), 44u + 2 * 5);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The file has 54 bytes, so the RIFF size is 46; the data size checked at the end is 10.
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  EXPECT_EQ(u16_at(bytes, 20), 1) << "format tag";
  EXPECT_EQ(u16_at(bytes, 22), 1) << "channels";
  EXPECT_EQ(u32_at(bytes, 24), 24000u) << "sample rate";
  EXPECT_EQ(u32_at(bytes, 28), 48000u) << "byte rate";
  EXPECT_EQ(u16_at(bytes, 32), 2) << "block align";
  EXPECT_EQ(u16_at(bytes, 34), 16) << "bits";
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), 10u);
}

TEST_F(WavWriteTest, ClipsAndTruncates) {
  // Values are clipped to [-1, 1], scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and so
  // 16383, and -0.5 gives -16383, where rounding down would give -16384. The lowest sample is
  // therefore -32767, never -32768, and NaN becomes silence.
  const std::vector<std::pair<float, int16_t>> cases = {
      {1.5f, 32767}, {-1.5f, -32767}, {0.5f, 16383}, {-0.5f, -16383}, {1.0f, 32767},
      {-1.0f, -32767}, {1e-5f, 0}, {-1e-5f, 0}, {NAN, 0}, {INFINITY, 32767}, {-INFINITY, -32767},
  };
  std::vector<float> samples;
  std::vector<int16_t> expected;
  for (const auto& c : cases) {
    samples.push_back(c.first);
    expected.push_back(c.second);
  }
  const int32_t n = static_cast<int32_t>(samples.size());
  ASSERT_EQ(write(AudioBuffer{samples.data(), n, 22050, 1, n}), 0);
  EXPECT_EQ(pcm_after_header(read_file(path_)), expected);
}

TEST_F(WavWriteTest, ReportsFramesFieldAndDefaultChannel) {
  std::vector<float> samples(4, 0.25f);
  // The frame count of 7 deliberately disagrees with the 4 samples to show that the log repeats
  // the field. Channel count 0 is written and logged as 1.
  ASSERT_EQ(write(AudioBuffer{samples.data(), 4, 24000, 0, 7}), 0);
  EXPECT_EQ(log_, "[audio_io] Wrote " + path_ + ": 7 frames, 24000 Hz, 1 ch\n");
  const std::string bytes = read_file(path_);
  EXPECT_EQ(u16_at(bytes, 22), 1) << "channels";
  EXPECT_EQ(u16_at(bytes, 32), 2) << "block align";
}

TEST_F(WavWriteTest, RefusesNothingToWrite) {
  float one = 0.0f;
  // The data alone would take 4294967294 bytes, which still fits 32 bits; adding the rest of the
  // header to the RIFF size does not. Only one sample exists behind the pointer, so the refusal
  // has to come before any sample is read.
  const int32_t too_many_for_32_bit_sizes = 2147483647;
  const std::vector<std::pair<const char*, AudioBuffer>> cases = {
      {"no samples", AudioBuffer{nullptr, 4, 24000, 1, 4}},
      {"count 0", AudioBuffer{&one, 0, 24000, 1, 0}},
      {"negative count", AudioBuffer{&one, -1, 24000, 1, -1}},
      {"sizes beyond 32 bits", AudioBuffer{&one, too_many_for_32_bit_sizes, 24000, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Removes what an earlier case or test may have left, so that an empty result below means this
    // call created nothing.
    std::remove(path_.c_str());
    EXPECT_EQ(write(c.second), -1);
    EXPECT_EQ(log_, "");
    EXPECT_EQ(read_file(path_), "") << "no file created";
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio_write_wav(nullptr, &cases[1].second), -1);
  EXPECT_EQ(audio_write_wav(path_.c_str(), nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(WavWriteTest, CannotCreate) {
  float one = 0.0f;
  // The parent directory does not exist, so opening the file for writing fails.
  const std::string bad = temp_path("no-such-dir/out.wav");
  testing::internal::CaptureStderr();
  const AudioBuffer buf{&one, 1, 24000, 1, 1};
  EXPECT_EQ(audio_write_wav(bad.c_str(), &buf), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[audio_io] Cannot create: " + bad + "\n");
}

// Parameters and samples of a WAV file as Python's wave module reads them.
struct PythonWav {
  // The zeros remain if the script prints nothing, which the callers' checks on width and frames
  // then catch.
  int channels = 0;
  int sample_width = 0;
  int rate = 0;
  int frames = 0;
  std::vector<int16_t> samples;
};

// Gives the tests a second opinion that shares no code with the reader or writer here. The script
// prints the four parameters on one line and the samples on the next; its unpack format takes two
// bytes per sample, so it only handles 16-bit files.
PythonWav read_with_python_wave(const std::string& wav_path) {
  const std::string script = temp_path("read_wav.py");
  const std::string output = temp_path("read_wav.out");
  write_file(script,
             "import struct, sys, wave\n"
             "with wave.open(sys.argv[1], 'rb') as w:\n"
             "    n, ch = w.getnframes(), w.getnchannels()\n"
             "    print(ch, w.getsampwidth(), w.getframerate(), n)\n"
             "    print(*struct.unpack('<%dh' % (n * ch), w.readframes(n)))\n");
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_EQ(kelm_test::run_shell(std::string(KELM_PYTHON) + " " + script + " " + wav_path + " > " +
                                 output),
            0);
  PythonWav wav;
  std::istringstream in(read_file(output));
  in >> wav.channels >> wav.sample_width >> wav.rate >> wav.frames;
  // Parsed as int and then narrowed; the loop ends when the text does.
  int value = 0;
  while (in >> value) wav.samples.push_back(static_cast<int16_t>(value));
  return wav;
}

TEST_F(WavReadTest, ReadsSoxOutputWithListChunkInsertedByPython) {
  const std::string sox_path = temp_path("sox.wav");
  // The channels get different tones, 440 and 660 Hz, so mixing them up would change the samples.
  // Needs sox on the search path.
  ASSERT_EQ(kelm_test::run_shell("sox -n -r 22050 -c 2 -b 16 " + sox_path +
                                 " synth 0.05 sine 440 sine 660 2>/dev/null"),
            0);
  const std::string script = temp_path("insert_list.py");
  // The script walks the chunks from offset 12 to the end of fmt and inserts the LIST chunk there.
  // The comment text has 15 bytes with its NUL, so a pad byte follows it. The new body starts at
  // offset 8, which includes "WAVE", so its length is the new RIFF size.
  write_file(script,
             "import struct, sys\n"
             "raw = open(sys.argv[1], 'rb').read()\n"
             "at = 12\n"
             "while raw[at:at + 4] != b'fmt ':\n"
             "    at += 8 + struct.unpack('<I', raw[at + 4:at + 8])[0]\n"
             "at += 8 + struct.unpack('<I', raw[at + 4:at + 8])[0]\n"
             "text = b'written by sox\\0'\n"
             "info = b'INFO' + b'ICMT' + struct.pack('<I', len(text)) + text + b'\\0'\n"
             "list_chunk = b'LIST' + struct.pack('<I', len(info)) + info\n"
             "body = raw[8:at] + list_chunk + raw[at:]\n"
             "open(sys.argv[2], 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)\n");
  ASSERT_EQ(kelm_test::run_shell(std::string(KELM_PYTHON) + " " + script + " " + sox_path + " " +
                                 path_),
            0);
  const std::string bytes = read_file(path_);
  // Makes sure the file really exercises chunk skipping; if LIST were absent, find would return
  // the largest size_t and the comparison would fail.
  ASSERT_LT(bytes.find("LIST"), bytes.find("data")) << "LIST chunk sits before the data";

  const PythonWav expected = read_with_python_wave(path_);
  ASSERT_EQ(expected.sample_width, 2);
  // Without this, an empty result from Python could be matched by an empty read.
  ASSERT_GT(expected.frames, 0);
  ASSERT_EQ(read_path(path_), 0) << log_;
  EXPECT_EQ(buf_.channels, expected.channels);
  EXPECT_EQ(buf_.sample_rate, expected.rate);
  EXPECT_EQ(buf_.num_frames, expected.frames);
  expect_samples(expected.samples);
}

TEST_F(WavWriteTest, PythonWaveReadsWhatWeWrite) {
  // Values k/256 make k * 32767 / 256 exact in float, so integer division gives
  // the truncated sample; |k| > 256 clips.
  const std::vector<int> steps = {-300, -256, -255, -100, -1, 0, 1, 77, 128, 255, 256, 300};
  std::vector<float> samples;
  std::vector<int16_t> expected;
  for (const int k : steps) {
    samples.push_back(static_cast<float>(k) / 256.0f);
    // Clipping in whole steps mirrors the writer's clipping to [-1, 1]: 300 becomes 256 and then
    // 32767. For -100 the division gives -12799, as C++ integer division also cuts towards zero.
    const int clipped = k > 256 ? 256 : (k < -256 ? -256 : k);
    expected.push_back(static_cast<int16_t>(clipped * 32767 / 256));
  }
  const int32_t n = static_cast<int32_t>(samples.size());
  // The 12 values are written as 6 stereo frames.
  ASSERT_EQ(write(AudioBuffer{samples.data(), n, 16000, 2, n / 2}), 0);

  const std::string bytes = read_file(path_);
  // 16000 frames per second of 4 bytes each make 64000.
  EXPECT_EQ(u32_at(bytes, 28), 16000u * 2 * 2) << "byte rate";
  EXPECT_EQ(u16_at(bytes, 32), 2 * 2) << "block align";
  const PythonWav wav = read_with_python_wave(path_);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.sample_width, 2);
  EXPECT_EQ(wav.rate, 16000);
  EXPECT_EQ(wav.frames, n / 2);
  EXPECT_EQ(wav.samples, expected);
}

}  // namespace
