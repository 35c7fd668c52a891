// 16-bit PCM RIFF/WAVE reader and writer. Plain functions, no exceptions.
#pragma once

#include <cstdint>
#include <string>

struct AudioBuffer {
  float* samples = nullptr;  // interleaved by channel
  int32_t num_samples = 0;   // all channels together
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t num_frames = 0;    // num_samples / channels
};

// 0 on success (out owns malloc'ed samples, release with audio_free), -1 on
// failure, when `failure` (if given) says why, for example "not 16-bit PCM (24-bit)".
int audio_read_wav(const char* path, AudioBuffer* out, std::string* failure = nullptr);

// Writes buf as 16-bit PCM. 0 on success, -1 on failure.
int audio_write_wav(const char* path, const AudioBuffer* buf);

// Releases samples read by audio_read_wav. Null is allowed.
void audio_free(AudioBuffer* buf);
