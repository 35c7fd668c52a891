/*
 * Turns float samples into an audio file or stream by one of two routes. A WAV going to a file is
 * encoded here as 16-bit mono PCM, with its header rewritten after each chunk; everything else
 * passes through the library's encoder, which hands its bytes back through write_bytes(). Files
 * grow under a temporary name until keep() closes and renames them, and destruction without keep()
 * deletes them. Both routes share failed_: once it is set, write() refuses further samples and
 * keep() reports failure.
 */
#include "cli/audio_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

constexpr uint32_t HEADER_BYTES = 44;
// Data size of a WAV whose length is not known when its header is written.
constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;
// Lets the header's RIFF size, data plus 36, fit in 32 bits: 4294967251 + 36 is still below
// UNKNOWN_SIZE.
constexpr uint32_t MAX_DATA_BYTES = UNKNOWN_SIZE - HEADER_BYTES;

void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

std::runtime_error cannot_write(const std::string& path, int error) {
  return std::runtime_error("cannot write " + path + ": " + std::strerror(error));
}

// The mode a new file gets from the process's umask.
mode_t new_file_mode() {
  // umask() can only be read by setting it, so the old mask is put back at once; a mask of 022
  // gives mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666) & ~mask;
}

// The file a path names: a link's target, so that the rename replaces the
// file it points to rather than the link.
std::string final_target(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
  return error ? path : target.string();
}

int16_t to_pcm16(float x) {
  // fmin() ignores a NaN argument, so without this check NaN would come out as full-scale 32767
  // instead of silence.
  if (std::isnan(x)) return 0;
  const float clipped = std::fmax(-1.0f, std::fmin(1.0f, x));
  return static_cast<int16_t>(clipped * 32767.0f);
}

}  // namespace

AudioOutput::AudioOutput(const std::string& format, const std::string& path, int sample_rate)
    : name_(path == "-" ? "standard output" : path), sample_rate_(sample_rate) {
  if (path == "-") {
    file_ = stdout;
  } else {
    open_temporary(path);
    // A WAV to standard output uses the encoder instead, because rewriting the header needs a file
    // that can seek.
    wav_file_ = format == "wav";
  }
  if (wav_file_) {
    if (!write_header(0)) {
      // The destructor does not run when a constructor throws, so the temporary file has to be
      // removed here.
      discard();
      throw std::runtime_error("cannot write " + name_);
    }
    return;
  }
  encoder_.reset(kelm_encoder_open(format.c_str(), sample_rate, &AudioOutput::write_bytes, this));
  if (!encoder_ || failed_) {
    const char* error = encoder_ ? nullptr : kelm_get_last_error();
    discard();
    throw std::runtime_error("cannot write " + name_ + (error ? std::string(": ") + error : ""));
  }
}

AudioOutput::~AudioOutput() { discard(); }

void AudioOutput::discard() {
  close();
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

int AudioOutput::write_bytes(const void* bytes, size_t size, void* self) {
  auto* output = static_cast<AudioOutput*>(self);
  output->failed_ = output->failed_ || std::fwrite(bytes, 1, size, output->file_) != size ||
                    std::fflush(output->file_) != 0;
  return output->failed_ ? 1 : 0;
}

// Checks that the target could be replaced, without opening it, and creates
// a hidden file beside it with the mode the target has or would get.
void AudioOutput::open_temporary(const std::string& path) {
  struct stat existing {};
  const bool exists = stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw cannot_write(path, EISDIR);
  // Renaming needs write access to the folder only, so without this check a read-only target would
  // be replaced.
  if (exists && access(path.c_str(), W_OK) != 0) throw cannot_write(path, errno);
  const std::filesystem::path target(final_target(path));
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // Staying in the target's folder keeps the later rename() within one file system; for speech.wav
  // the template is .speech.wav.XXXXXX, which mkstemp() fills in.
  std::string name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(name.data());
  if (fd < 0) throw cannot_write(path, errno);
  if (fchmod(fd, exists ? existing.st_mode & 07777 : new_file_mode()) != 0 ||
      !(file_ = fdopen(fd, "wb"))) {
    // close() and unlink() may change errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    unlink(name.c_str());
    throw cannot_write(path, error);
  }
  temporary_ = name;
  target_ = target.string();
}

bool AudioOutput::write_header(uint32_t data_bytes) {
  unsigned char h[HEADER_BYTES];
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the file: 100 samples give 200 data bytes and a
  // size of 236.
  put_u32(h + 4, data_bytes == UNKNOWN_SIZE ? UNKNOWN_SIZE : data_bytes + HEADER_BYTES - 8);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 1);  // mono
  put_u32(h + 24, static_cast<uint32_t>(sample_rate_));
  put_u32(h + 28, static_cast<uint32_t>(sample_rate_) * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
  return std::fwrite(h, 1, HEADER_BYTES, file_) == HEADER_BYTES;
}

bool AudioOutput::write(const float* samples, size_t count) {
  if (!file_ || failed_) return false;
  if (encoder_) {
    failed_ = kelm_encoder_write(encoder_.get(), samples, static_cast<int>(count)) != 0;
    samples_ += count;
    return !failed_;
  }
  return write_wav_samples(samples, count);
}

bool AudioOutput::write_wav_samples(const float* samples, size_t count) {
  if ((samples_ + count) * 2 > MAX_DATA_BYTES) {
    failed_ = true;  // a WAV holds at most 4 GB
    return false;
  }
  std::vector<unsigned char> bytes(2 * count);
  for (size_t i = 0; i < count; ++i)
    put_u16(&bytes[2 * i], static_cast<uint16_t>(to_pcm16(samples[i])));
  failed_ = std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size();
  samples_ += count;
  if (!failed_) {
    // The header is rewritten in place, then the position returns to the end, where the next chunk
    // must be appended.
    failed_ = std::fseek(file_, 0, SEEK_SET) != 0 ||
              !write_header(static_cast<uint32_t>(samples_ * 2)) ||
              std::fseek(file_, 0, SEEK_END) != 0;
  }
  failed_ = failed_ || std::fflush(file_) != 0;
  return !failed_;
}

bool AudioOutput::close() {
  if (!file_) return !failed_;
  // Finishing may still send bytes through write_bytes(), so it has to come before file_ is
  // flushed and cleared.
  if (encoder_ && !failed_) failed_ = kelm_encoder_finish(encoder_.get()) != 0;
  const bool flushed = std::fflush(file_) == 0;
  const bool closed = file_ != stdout ? std::fclose(file_) == 0 : true;
  file_ = nullptr;
  failed_ = failed_ || !flushed || !closed;
  return !failed_;
}

bool AudioOutput::keep() {
  if (!close()) return false;
  if (temporary_.empty()) return true;
  // On failure temporary_ stays set, so that discard() still deletes the file.
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
  temporary_.clear();
  return true;
}
