// Bytes of the audio formats the server answers with: 16-bit little-endian
// PCM, WAV headers (of known or unknown length) and base64 for events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Appends `count` samples as 16-bit little-endian PCM (clipped to [-1, 1]).
void append_pcm16(const float* samples, size_t count, std::string& out);

// A 44-byte mono 16-bit WAV header. Without a sample count (a stream whose
// length is not known yet) both size fields hold 0xFFFFFFFF.
std::string wav_header(int sample_rate, std::optional<uint64_t> samples);

std::string base64_encode(const std::string& bytes);
