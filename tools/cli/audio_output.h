// Where kelm-tts writes speech as it arrives: a WAV file (its header kept
// exact), or any format of kelm_audio.h to a file or standard output through
// the library's encoder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "kelm_audio.h"

class AudioOutput {
 public:
  // Opens the output ("-": standard output) before any work, so that an
  // unwritable path fails at once. Throws std::runtime_error with the reason.
  AudioOutput(const std::string& format, const std::string& path, int sample_rate);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Appends samples. A WAV file's header is kept up to date after every
  // chunk, and other formats are flushed after every chunk, so the output is
  // valid whenever it stops. False when the write failed (a closed pipe, a
  // full disk, an encoder failure).
  bool write(const float* samples, size_t count);

  // Ends the encoded stream, flushes and closes; false when something was not written.
  bool close();

  double seconds() const { return static_cast<double>(samples_) / sample_rate_; }
  const std::string& name() const { return name_; }

 private:
  struct EncoderFree {
    void operator()(KelmEncoder* e) const { kelm_encoder_free(e); }
  };
  static int write_bytes(const void* bytes, size_t size, void* self);
  bool write_header(uint32_t data_bytes);
  bool write_wav_samples(const float* samples, size_t count);

  bool wav_file_;  // a WAV file, written here; everything else goes through encoder_
  std::string name_;
  int sample_rate_;
  FILE* file_ = nullptr;
  uint64_t samples_ = 0;
  bool failed_ = false;
  std::unique_ptr<KelmEncoder, EncoderFree> encoder_;
};
