// The WAV reader on arbitrary file contents: never reads outside its input,
// and what it accepts is a consistent buffer of samples in [-1, 1).
#include <cstdint>

#include "audio_io/audio_io.h"
#include "fuzz_support.h"

using kelm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kelm_fuzz::ScratchFile file;
  AudioBuffer buf;
  if (audio_read_wav(file.hold(data, size).c_str(), &buf) != 0) {
    require(buf.samples == nullptr, "a failed read leaves no samples");
    return 0;
  }
  require(buf.num_samples > 0 && buf.channels > 0 && buf.sample_rate > 0, "positive counts");
  require(buf.num_frames == buf.num_samples / buf.channels, "frames = samples / channels");
  require(static_cast<size_t>(buf.num_samples) * 2 <= size, "no more samples than bytes");
  for (int32_t i = 0; i < buf.num_samples; ++i) {
    require(buf.samples[i] >= -1.0f && buf.samples[i] < 1.0f, "samples in [-1, 1)");
  }
  audio_free(&buf);
  return 0;
}
