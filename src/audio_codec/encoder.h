// Encodes mono float speech into one of the audio formats while it is
// produced: every chunk's bytes go to the sink at once, and the bytes sent so
// far are always a stream that decoders read (a WAV's sizes say "unknown").
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "audio_codec/formats.h"

class AudioEncoder {
 public:
  // Receives encoded bytes; false when they could not be delivered.
  using Sink = std::function<bool(const unsigned char* bytes, size_t size)>;

  virtual ~AudioEncoder() = default;
  // Throws std::runtime_error (an encoder failure or a sink that refused).
  virtual void write(const float* samples, size_t count) = 0;
  // Flushes the codec and the container's end. Throws std::runtime_error.
  virtual void finish() = 0;
};

// Throws std::runtime_error when the codec cannot be opened.
std::unique_ptr<AudioEncoder> make_audio_encoder(const AudioFormatInfo& format, int sample_rate,
                                                 AudioEncoder::Sink sink);

// 16-bit PCM as written everywhere: clipped to [-1, 1], scaled by 32767 and
// truncated; NaN becomes 0.
short float_to_pcm16(float x);
