// Carries one request's audio from the synthesis worker that produces it to
// the HTTP connection that sends it, and carries cancellation back. The
// worker's samples are encoded in the request's format as they come.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>

#include "kelm_audio.h"
#include "kelm_engine.h"

class AudioChannel {
 public:
  // Throws std::runtime_error when the encoder cannot start.
  AudioChannel(const std::string& format, int sample_rate);
  AudioChannel(const AudioChannel&) = delete;
  AudioChannel& operator=(const AudioChannel&) = delete;

  enum class Event { AUDIO, DONE, FAILED, CANCELLED, NOTHING_YET };

  // Worker side. push() encodes samples and returns false once the request
  // is cancelled or the encoder failed (then the channel has failed), so
  // synthesis stops. finish() ends the encoded stream.
  bool push(const float* samples, int count);
  void finish();
  void fail(const std::string& reason);

  // Connection side. next() waits at most `wait` for the next event; AUDIO
  // moves the encoded bytes produced since the last call into `bytes`.
  Event next(std::string& bytes, std::chrono::milliseconds wait);
  // Stops the request: the worker's next push() fails, a queued one is
  // skipped, and a running one stops before its next decoder step.
  void cancel();
  // The library's cancel handle that cancel() sets, for the request's options.
  KelmCancel* cancel_handle() const { return cancel_handle_.get(); }

  bool cancelled() const { return cancelled_; }
  bool failed() const;
  std::string error() const;
  uint64_t samples() const { return samples_; }
  // Seconds from the worker starting the request to its end (or to now).
  double synthesis_seconds() const;
  void mark_started();

 private:
  struct EncoderFree {
    void operator()(KelmEncoder* e) const { kelm_encoder_free(e); }
  };
  struct CancelFree {
    void operator()(KelmCancel* c) const { kelm_cancel_free(c); }
  };
  static int receive(const void* bytes, size_t size, void* self);
  void fail_encoding();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  bool audio_started_ = false;  // samples were encoded (not only a header)
  bool finished_ = false;
  bool failed_ = false;
  std::string error_;
  std::atomic<bool> cancelled_{false};
  const std::unique_ptr<KelmCancel, CancelFree> cancel_handle_;
  std::atomic<uint64_t> samples_{0};
  std::chrono::steady_clock::time_point started_{}, ended_{};
  // Last: its header reaches receive() while it opens, so the rest must exist.
  // Used by the worker only.
  std::unique_ptr<KelmEncoder, EncoderFree> encoder_;
};
