// Where kelm-tts writes speech as it arrives: a WAV file, WAV on standard
// output, or raw PCM on standard output. A WAV file is written under a
// temporary name in the target's folder and renamed over the target by
// keep(), so that a run that fails leaves an existing file as it was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class AudioOutput {
 public:
  enum class Kind { WAV_FILE, WAV_STDOUT, RAW_STDOUT };

  // Opens the output before any work, so that an unwritable path fails at
  // once (without touching an existing file). Throws std::runtime_error with
  // the reason.
  AudioOutput(Kind kind, const std::string& path, int sample_rate);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Appends samples as 16-bit little-endian PCM. A WAV file's header is kept
  // up to date after every chunk, so the file is valid whenever it stops.
  // False when the write failed (a closed pipe, a full disk).
  bool write(const float* samples, size_t count);

  // Closes and puts the file in place of the target; false when that failed.
  // An output that is not kept is removed when it is destroyed.
  bool keep();

  double seconds() const { return static_cast<double>(samples_) / sample_rate_; }
  const std::string& name() const { return name_; }

 private:
  // Flushes and closes; false when something was not written.
  bool close();
  bool write_header(uint32_t data_bytes);
  void open_temporary(const std::string& path);
  void discard();

  Kind kind_;
  std::string name_;
  int sample_rate_;
  std::string target_;     // the file a kept WAV replaces
  std::string temporary_;  // the WAV file being written, until it is kept
  FILE* file_ = nullptr;
  uint64_t samples_ = 0;
  bool failed_ = false;
};
