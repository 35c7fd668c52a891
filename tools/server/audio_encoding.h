// The exact WAV header of a whole response, and base64 for events. (The audio
// itself is encoded by the library's encoders, see kelm_audio.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A 44-byte mono 16-bit WAV header for `samples` samples (both size fields
// 0xFFFFFFFF when they do not fit).
std::string wav_header(int sample_rate, uint64_t samples);

std::string base64_encode(const std::string& bytes);
