// Reads a recording in any format FFmpeg's libraries know (WAV of any sample
// type, FLAC, MP3, Ogg/Opus, M4A/AAC, ...) as interleaved float samples.
#pragma once

#include <string>
#include <vector>

struct DecodedAudio {
  std::vector<float> samples;  // interleaved by channel
  int sample_rate = 0;
  int channels = 0;
};

// Stops with an error once more than `max_seconds` were decoded, so a huge
// file costs no more than that. Throws std::runtime_error with the reason.
DecodedAudio decode_audio_file(const std::string& path, double max_seconds);
