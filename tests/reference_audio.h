// Reference recordings made in the tests.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "audio_io/audio_io.h"
#include "test_support.h"

namespace kelm_test {

// A voiced-sounding test signal (a few harmonics with vibrato), interleaved.
inline std::string write_reference(const std::string& name, double seconds, int rate = 22050,
                                   int channels = 1) {
  // The product is truncated: 0.5 s at 22050 Hz gives 11025 frames.
  const int frames = static_cast<int>(seconds * rate);
  std::vector<float> samples(static_cast<size_t>(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 140.0 + 20.0 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0;
    for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
    // Channel c is c + 1 times as loud, so channels can be told apart. The harmonics sum to at
    // most 2.28, so the second channel peaks below 0.92 and is not clipped.
    for (int c = 0; c < channels; ++c) samples[static_cast<size_t>(i) * channels + c] = 0.2f * v * (c + 1);
  }
  AudioBuffer buf;
  // The buffer only borrows this memory, so the vector has to outlive the write.
  buf.samples = samples.data();
  buf.num_samples = static_cast<int32_t>(samples.size());
  buf.sample_rate = rate;
  buf.channels = channels;
  buf.num_frames = frames;
  const std::string path = temp_path(name);
  audio_write_wav(path.c_str(), &buf);
  return path;
}

}  // namespace kelm_test
