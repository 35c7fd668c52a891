// RIFF/WAVE reader and writer for 16-bit PCM, in plain C-style code that raises
// no exceptions. All multi-byte fields are little-endian regardless of the host.
#include "audio_io/audio_io.h"

#include <sys/types.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "diagnostics/log.h"

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint32_t kBytesPerSample = 2;
constexpr size_t kRiffHeaderSize = 12;
constexpr size_t kChunkHeaderSize = 8;
constexpr size_t kFormatBlockSize = 16;
// 12 + 8 + 16 + 8 = 44 bytes, of which the 36 behind the RIFF size field count as overhead.
constexpr size_t kWavHeaderSize = kRiffHeaderSize + kChunkHeaderSize + kFormatBlockSize +
                                  kChunkHeaderSize;
// The RIFF size field counts everything behind itself.
constexpr uint32_t kRiffSizeOverhead = kWavHeaderSize - kChunkHeaderSize;
// The largest count whose RIFF size still fits 32 bits: (4294967295 - 36) / 2 = 2147483629,
// slightly below the int32_t maximum, so the check in audio_write_wav() can really apply.
constexpr uint32_t kMaxWritableSamples =
    (std::numeric_limits<uint32_t>::max() - kRiffSizeOverhead) / kBytesPerSample;
// Reading divides by 32768, so -32768 becomes exactly -1.0 and 32767 stays just below 1.0. Writing
// multiplies by 32767, so a stored 16384 reads as 0.5 and is written back as 16383.
constexpr float kReadScale = 1.0f / 32768.0f;
constexpr float kWriteScale = 32767.0f;
constexpr int16_t kWriteLimit = 32767;
constexpr size_t kWriteBlockSamples = 4096;

uint16_t get_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Each byte is widened before its shift; shifting a plain int by 24 could run into the sign bit.
uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

struct WavFormat {
  uint16_t tag;
  uint16_t channels;
  uint32_t sample_rate;
  uint16_t bits;
};

WavFormat decode_format(const unsigned char* block) {
  // The byte rate at offset 8 and the block size at offset 12 are skipped, so wrong values there
  // do not matter. An all-zero block decodes to tag 0, which is unsupported.
  return WavFormat{get_u16(block), get_u16(block + 2), get_u32(block + 4), get_u16(block + 14)};
}

// 16-bit PCM with a usable rate and channel count (both later serve as divisors).
bool format_supported(const WavFormat& format) {
  return format.tag == kFormatPcm && format.bits == kBitsPerSample && format.channels > 0 &&
         format.sample_rate > 0 &&
         format.sample_rate <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
}

// Why a format is not 16-bit PCM with a usable rate and channel count.
std::string unsupported_reason(const WavFormat& format) {
  constexpr uint16_t kFormatFloat = 3;
  if (format.tag != kFormatPcm) {
    return "not 16-bit PCM (format tag " + std::to_string(format.tag) +
           (format.tag == kFormatFloat ? ": floating point, " : ", ") +
           std::to_string(format.bits) + "-bit)";
  }
  if (format.bits != kBitsPerSample)
    return "not 16-bit PCM (" + std::to_string(format.bits) + "-bit)";
  if (format.channels == 0) return "no channels";
  // Tests in the same order as format_supported(), so for a rejected format only the rate is left
  // as the cause.
  return "unusable sample rate " + std::to_string(format.sample_rate);
}

void set_failure(std::string* failure, const std::string& reason) {
  // Callers may pass null when they do not want the reason.
  if (failure) *failure = reason;
}

// What the chunk walk collected.
struct WavContents {
  // Raw bytes of the latest "fmt " chunk, decoded whenever they are needed.
  unsigned char format[kFormatBlockSize] = {};
  bool format_seen = false;
  // Allocated with malloc by read_data_chunk() and freed by audio_read_wav() on success and
  // failure alike.
  unsigned char* data = nullptr;
  uint32_t data_size = 0;
};

enum class WalkResult { kDone, kUnsupportedFormat, kFailed };

bool skip_bytes(FILE* file, uint64_t count) {
  // Seeking past the end of a file succeeds, so an oversized chunk is noticed only when the next
  // header cannot be read.
  return fseeko(file, static_cast<off_t>(count), SEEK_CUR) == 0;
}

// Bytes from the current position to the end of the file, or -1.
off_t remaining_bytes(FILE* file) {
  // Measures by seeking to the end and back, so an input that cannot seek yields -1.
  const off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(file);
  if (fseeko(file, here, SEEK_SET) != 0 || end < here) return -1;
  return end - here;
}

// Reads a "fmt " body; false on a short read. Only a complete block is taken.
bool read_format_chunk(FILE* file, uint32_t size, WavContents* contents) {
  // Reading into a local block leaves an earlier format untouched when the read falls short. A
  // body under 16 bytes keeps zeros at its end: with 14 bytes the bit depth is 0 and the format is
  // rejected later.
  unsigned char block[kFormatBlockSize] = {};
  const size_t wanted = size < kFormatBlockSize ? size : kFormatBlockSize;
  if (fread(block, 1, wanted, file) != wanted) return false;
  memcpy(contents->format, block, kFormatBlockSize);
  contents->format_seen = true;
  // Longer bodies carry extra fields that are skipped: a size of 40 leaves 24 bytes to pass over.
  return size <= kFormatBlockSize || skip_bytes(file, size - kFormatBlockSize);
}

// Reads a "data" body, replacing any earlier one.
WalkResult read_data_chunk(FILE* file, uint32_t size, WavContents* contents) {
  // Samples are loaded only once a usable format is known, so a "data" chunk in front of the first
  // "fmt " chunk ends the walk.
  if (!contents->format_seen || !format_supported(decode_format(contents->format))) {
    return WalkResult::kUnsupportedFormat;
  }
  // The pointer is cleared along with the free, because an early return below would otherwise
  // leave the caller to free the same block twice.
  free(contents->data);
  contents->data = nullptr;
  contents->data_size = 0;
  if (size == 0) return WalkResult::kDone;
  // The claimed size is compared with what the file holds before anything is allocated. A size of
  // 0xFFFFFFFF in a short file therefore fails here without a 4 GB request.
  const off_t remaining = remaining_bytes(file);
  if (remaining < 0 || static_cast<uint64_t>(remaining) < size) return WalkResult::kFailed;
  contents->data = static_cast<unsigned char*>(malloc(size));
  // On a short read the block stays in contents for the caller to free, while data_size remains 0.
  if (!contents->data || fread(contents->data, 1, size, file) != size) return WalkResult::kFailed;
  contents->data_size = size;
  return WalkResult::kDone;
}

// Visits chunks in file order until no complete 8-byte header is left. Breaking off still returns
// kDone, so samples found earlier survive a damaged tail; whether there were any is decided by
// audio_read_wav().
WalkResult walk_chunks(FILE* file, WavContents* contents) {
  unsigned char header[kChunkHeaderSize];
  while (fread(header, 1, kChunkHeaderSize, file) == kChunkHeaderSize) {
    const uint32_t size = get_u32(header + 4);
    if (memcmp(header, "fmt ", 4) == 0) {
      if (!read_format_chunk(file, size, contents)) break;
    } else if (memcmp(header, "data", 4) == 0) {
      const WalkResult result = read_data_chunk(file, size, contents);
      if (result != WalkResult::kDone) return result;
    } else if (!skip_bytes(file, size)) {
      break;
    }
    // Chunks are padded to an even length.
    if (size % 2 != 0 && !skip_bytes(file, 1)) break;
  }
  return WalkResult::kDone;
}

bool has_wave_header(FILE* file) {
  unsigned char header[kRiffHeaderSize];
  // The size in bytes 4 to 7 is ignored, since the walk relies on the chunks alone.
  return fread(header, 1, kRiffHeaderSize, file) == kRiffHeaderSize &&
         memcmp(header, "RIFF", 4) == 0 && memcmp(header + 8, "WAVE", 4) == 0;
}

// Opens and walks the file; on success `contents` holds a supported format and
// the data body (possibly empty). Prints the failure lines of the header checks.
int read_contents(const char* path, WavContents* contents, std::string* failure) {
  FILE* file = fopen(path, "rb");
  if (!file) {
    set_failure(failure, std::string("cannot open (") + std::strerror(errno) + ")");
    log_line("[audio_io] Cannot open: %s\n", path);
    return -1;
  }
  if (!has_wave_header(file)) {
    set_failure(failure, "not a WAV file (no RIFF/WAVE header)");
    log_line("[audio_io] Not a WAV file: %s\n", path);
    fclose(file);
    return -1;
  }
  WalkResult result = walk_chunks(file, contents);
  fclose(file);
  // A "fmt " chunk behind the data also describes it.
  if (result == WalkResult::kDone && contents->data_size > 0 &&
      !format_supported(decode_format(contents->format))) {
    result = WalkResult::kUnsupportedFormat;
  }
  if (result == WalkResult::kUnsupportedFormat) {
    // A format that was seen is an unsupported one at this point, so unsupported_reason() has a
    // real cause to name.
    set_failure(failure, contents->format_seen ? unsupported_reason(decode_format(contents->format))
                                               : "no format chunk before the samples");
    log_line("[audio_io] Unsupported format (need 16-bit PCM): %s\n", path);
  } else if (result == WalkResult::kFailed) {
    set_failure(failure, "truncated (the data chunk is cut short)");
  }
  return result == WalkResult::kDone ? 0 : -1;
}

// Returns a malloc block that the caller owns, or null when memory runs out.
float* pcm16_to_float(const unsigned char* data, size_t count) {
  float* samples = static_cast<float*>(malloc(count * sizeof(float)));
  if (!samples) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    // The cast to int16_t restores the sign: bytes FF FF are 65535 unsigned but -1 as a sample.
    samples[i] = static_cast<float>(static_cast<int16_t>(get_u16(data + kBytesPerSample * i))) *
                 kReadScale;
  }
  return samples;
}

int16_t float_to_pcm16(float x) {
  // The range tests come before the cast, since converting an out-of-range float to an integer is
  // undefined. Infinities end at the limits here, and NaN passes both comparisons as false and
  // needs its own test.
  if (x > 1.0f) return kWriteLimit;
  if (x < -1.0f) return -kWriteLimit;
  if (std::isnan(x)) return 0;
  return static_cast<int16_t>(x * kWriteScale);
}

// The 44-byte header: RIFF header, a "fmt " chunk with a 16-byte body, the "data" chunk header.
void write_header(FILE* file, const AudioBuffer& buf, int32_t channel_count) {
  const uint16_t channels = static_cast<uint16_t>(channel_count);
  // num_samples counts the samples of all channels, so no channel factor is needed: 48000 samples
  // make 96000 bytes and a RIFF size of 96036.
  const uint32_t data_size = static_cast<uint32_t>(buf.num_samples) * kBytesPerSample;
  const uint32_t sample_rate = static_cast<uint32_t>(buf.sample_rate);
  unsigned char header[kWavHeaderSize];
  memcpy(header, "RIFF", 4);
  put_u32(header + 4, kRiffSizeOverhead + data_size);
  // Writes the form type and the first chunk's id in one go, filling bytes 8 to 15.
  memcpy(header + 8, "WAVEfmt ", 8);
  put_u32(header + 16, kFormatBlockSize);
  put_u16(header + 20, kFormatPcm);
  put_u16(header + 22, channels);
  put_u32(header + 24, sample_rate);
  // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
  put_u32(header + 28, sample_rate * channels * kBytesPerSample);
  put_u16(header + 32, static_cast<uint16_t>(channels * kBytesPerSample));
  put_u16(header + 34, kBitsPerSample);
  memcpy(header + 36, "data", 4);
  put_u32(header + 40, data_size);
  fwrite(header, 1, kWavHeaderSize, file);
}

// Converts through a fixed stack buffer, so no memory is allocated: 10000 samples go out as 4096,
// 4096 and 1808. Write errors stay in the stream's error flag for audio_write_wav() to check.
void write_samples(FILE* file, const float* samples, size_t count) {
  unsigned char block[kWriteBlockSamples * kBytesPerSample];
  for (size_t start = 0; start < count; start += kWriteBlockSamples) {
    const size_t n = count - start < kWriteBlockSamples ? count - start : kWriteBlockSamples;
    for (size_t i = 0; i < n; ++i) {
      put_u16(block + kBytesPerSample * i, static_cast<uint16_t>(float_to_pcm16(samples[start + i])));
    }
    fwrite(block, kBytesPerSample, n, file);
  }
}

}  // namespace

// Returns 0 with a malloc block in out->samples, to be released with audio_free(), or -1 with an
// empty buffer. The buffer is reset without freeing, so samples it still holds must be released
// before the call.
int audio_read_wav(const char* path, AudioBuffer* out, std::string* failure) {
  if (!path || !out) return -1;
  *out = AudioBuffer{};
  WavContents contents;
  const int status = read_contents(path, &contents, failure);
  // An odd last byte is dropped by the division.
  const size_t count = contents.data_size / kBytesPerSample;
  float* samples = status == 0 && count > 0 ? pcm16_to_float(contents.data, count) : nullptr;
  // The raw bytes are no longer needed after the conversion, and freeing them here covers every
  // return below.
  free(contents.data);
  if (status != 0) return -1;
  // samples is null for an empty file too, so this test must come before the one for memory.
  if (count == 0) {
    set_failure(failure, "no samples (no data chunk)");
    log_line("[audio_io] No data chunk found: %s\n", path);
    return -1;
  }
  if (!samples) {
    set_failure(failure, "out of memory");
    return -1;
  }
  const WavFormat format = decode_format(contents.format);
  out->samples = samples;
  // The data size is below 2^32 bytes, so half of it always fits an int32_t.
  out->num_samples = static_cast<int32_t>(count);
  out->sample_rate = static_cast<int32_t>(format.sample_rate);
  out->channels = format.channels;
  // An incomplete last frame is not counted: 7 stereo samples give 3 frames, while num_samples
  // stays 7.
  out->num_frames = out->num_samples / out->channels;
  log_line("[audio_io] Read %s: %d frames, %d Hz, %d ch\n", path, out->num_frames, out->sample_rate,
           out->channels);
  return 0;
}

int audio_write_wav(const char* path, const AudioBuffer* buf) {
  if (!path || !buf || !buf->samples || buf->num_samples <= 0) return -1;
  if (static_cast<uint32_t>(buf->num_samples) > kMaxWritableSamples) return -1;
  FILE* file = fopen(path, "wb");
  if (!file) {
    log_line("[audio_io] Cannot create: %s\n", path);
    return -1;
  }
  // A missing channel count is written as mono.
  const int32_t channels = buf->channels > 0 ? buf->channels : 1;
  write_header(file, *buf, channels);
  write_samples(file, buf->samples, static_cast<size_t>(buf->num_samples));
  // A full disk shows only in the stream's error flag or at the final flush.
  const bool written = ferror(file) == 0;
  // fclose stands first so that the file is closed even when an earlier write failed.
  if (fclose(file) != 0 || !written) {
    log_line("[audio_io] Cannot write: %s\n", path);
    return -1;
  }
  log_line("[audio_io] Wrote %s: %d frames, %d Hz, %d ch\n", path, buf->num_frames,
           buf->sample_rate, channels);
  return 0;
}

void audio_free(AudioBuffer* buf) {
  // Clearing the pointer below makes a second call do nothing. The rate, channel and frame fields
  // keep their old values.
  if (!buf || !buf->samples) return;
  free(buf->samples);
  buf->samples = nullptr;
  buf->num_samples = 0;
}
