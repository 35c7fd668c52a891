// 16-bit little-endian mono PCM, bare or behind a WAV header whose two size
// fields hold 0xFFFFFFFF (length unknown while streaming).
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "audio_codec/encoder.h"
#include "audio_codec/encoder_kinds.h"

namespace {

constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;
constexpr uint16_t BYTES_PER_SAMPLE = 2;
constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t MONO = 1;
constexpr uint32_t FORMAT_BLOCK_BYTES = 16;

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFFu));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

// Copies exactly four bytes, so "fmt " needs its trailing space.
void put_text(std::string& out, const char* text) { out.append(text, 4); }

std::string streaming_wav_header(int sample_rate) {
  std::string h;
  put_text(h, "RIFF");
  put_u32(h, UNKNOWN_SIZE);
  put_text(h, "WAVE");
  put_text(h, "fmt ");
  put_u32(h, FORMAT_BLOCK_BYTES);
  put_u16(h, FORMAT_PCM);
  put_u16(h, MONO);
  put_u32(h, static_cast<uint32_t>(sample_rate));
  // Bytes per second: 24000 Hz mono gives 48000.
  put_u32(h, static_cast<uint32_t>(sample_rate) * BYTES_PER_SAMPLE);
  put_u16(h, BYTES_PER_SAMPLE);
  put_u16(h, 8 * BYTES_PER_SAMPLE);
  put_text(h, "data");
  put_u32(h, UNKNOWN_SIZE);
  return h;
}

// Converts each chunk directly and keeps no samples between calls; the only state is the WAV
// header still to be sent, which is empty for bare PCM.
class PcmEncoder : public AudioEncoder {
 public:
  PcmEncoder(bool wav, int sample_rate, Sink sink)
      : sink_(std::move(sink)), header_(wav ? streaming_wav_header(sample_rate)
                                            : std::string()) {}

  void write(const float* samples, size_t count) override {
    std::string bytes;
    // The swap leaves header_ empty, so later chunks go out without it.
    bytes.swap(header_);  // the header goes out with the first chunk
    bytes.reserve(bytes.size() + count * BYTES_PER_SAMPLE);
    for (size_t i = 0; i < count; ++i) put_u16(bytes, static_cast<uint16_t>(float_to_pcm16(samples[i])));
    deliver(bytes);
  }

  // Sends a WAV header that no write() has sent, so a recording without samples still gets one;
  // otherwise nothing is left to deliver.
  void finish() override { deliver(header_); }

 private:
  void deliver(std::string& bytes) {
    // Empty data never reaches the sink.
    if (!bytes.empty() && !sink_(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
      throw std::runtime_error("the encoded audio could not be written");
    bytes.clear();
  }

  Sink sink_;
  std::string header_;
};

}  // namespace

short float_to_pcm16(float x) {
  // Infinities become 0 like NaN, not the limits. The clamp keeps the product inside 16 bits: 0.5
  // gives 16383 after truncation, and -1 gives -32767, so -32768 never appears.
  const float clipped = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
  return static_cast<short>(clipped * 32767.0f);
}

std::unique_ptr<AudioEncoder> make_pcm_encoder(bool wav, int sample_rate, AudioEncoder::Sink sink) {
  return std::make_unique<PcmEncoder>(wav, sample_rate, std::move(sink));
}
