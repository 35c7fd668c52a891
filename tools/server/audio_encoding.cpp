/*
 * Builds a WAV header field by field in little-endian order, and turns bytes into padded base64
 * text. Both work on strings in memory and share no state.
 */
#include "server/audio_encoding.h"

namespace {

constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;
constexpr uint32_t BYTES_PER_SAMPLE = 2;
constexpr uint32_t HEADER_BYTES_AFTER_RIFF_SIZE = 36;

void put_u32(std::string& out, uint32_t v) {
  // Low byte first: 36 is written as 24 00 00 00 in hexadecimal.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFFu));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::string wav_header(int sample_rate, uint64_t samples) {
  const uint64_t data_bytes = samples * BYTES_PER_SAMPLE;
  // Both size fields depend on this one test, so they are exact together or unknown together. For
  // 1000 samples the data size is 2000 and the RIFF size 2036.
  const bool known = data_bytes + HEADER_BYTES_AFTER_RIFF_SIZE < UNKNOWN_SIZE;
  std::string h;
  h += "RIFF";
  put_u32(h, known ? static_cast<uint32_t>(data_bytes + HEADER_BYTES_AFTER_RIFF_SIZE) : UNKNOWN_SIZE);
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // PCM
  put_u16(h, 1);  // mono
  put_u32(h, static_cast<uint32_t>(sample_rate));
  // Byte rate: with one channel, a sample frame is just BYTES_PER_SAMPLE long, which is also the
  // block size written next.
  put_u32(h, static_cast<uint32_t>(sample_rate) * BYTES_PER_SAMPLE);
  put_u16(h, BYTES_PER_SAMPLE);
  put_u16(h, 16);
  h += "data";
  put_u32(h, known ? static_cast<uint32_t>(data_bytes) : UNKNOWN_SIZE);
  return h;
}

std::string base64_encode(const std::string& bytes) {
  static const char* const ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes of 0x80 and above from being sign-extended over their neighbours in v.
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(ALPHABET[(v >> shift) & 0x3F]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, and the missing low bits stay zero. The single byte "A" (0x41)
    // gives v = 0x410000, indexes 16 and 16, hence "QQ==".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(ALPHABET[(v >> 18) & 0x3F]);
    out.push_back(ALPHABET[(v >> 12) & 0x3F]);
    out.push_back(rest == 2 ? ALPHABET[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}
