// Where kelm-tts writes speech as it arrives: a WAV file (its header kept
// exact), or any format of kelm_audio.h to a file or standard output through
// the library's encoder. A file is written under a temporary name in the
// target's folder and renamed over the target by keep(), so that a run that
// fails leaves an existing file as it was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "kelm_audio.h"

class AudioOutput {
 public:
  // Opens the output ("-": standard output) before any work, so that an
  // unwritable path fails at once (without touching an existing file).
  // Throws std::runtime_error with the reason.
  AudioOutput(const std::string& format, const std::string& path, int sample_rate);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Appends samples. A WAV file's header is kept up to date after every
  // chunk, and other formats are flushed after every chunk, so the output is
  // valid whenever it stops. False when the write failed (a closed pipe, a
  // full disk, an encoder failure).
  bool write(const float* samples, size_t count);

  // Ends the encoded stream, closes and puts a file in place of the target;
  // false when that failed. An output that is not kept is removed when it is
  // destroyed.
  bool keep();

  double seconds() const { return static_cast<double>(samples_) / sample_rate_; }
  const std::string& name() const { return name_; }

 private:
  struct EncoderFree {
    void operator()(KelmEncoder* e) const { kelm_encoder_free(e); }
  };
  static int write_bytes(const void* bytes, size_t size, void* self);
  // Ends the encoded stream, flushes and closes; false when something was not written.
  bool close();
  bool write_header(uint32_t data_bytes);
  bool write_wav_samples(const float* samples, size_t count);
  void open_temporary(const std::string& path);
  void discard();

  bool wav_file_ = false;  // a WAV file, written here; everything else goes through encoder_
  std::string name_;
  int sample_rate_;
  std::string target_;     // the file a kept output replaces
  std::string temporary_;  // the file being written, until it is kept
  FILE* file_ = nullptr;
  uint64_t samples_ = 0;
  bool failed_ = false;
  std::unique_ptr<KelmEncoder, EncoderFree> encoder_;
};
