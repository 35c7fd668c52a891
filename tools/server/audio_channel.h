// Carries one request's audio from the synthesis worker that produces it to
// the HTTP connection that sends it, and carries cancellation back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "kelm_engine.h"

class AudioChannel {
 public:
  enum class Event { AUDIO, DONE, FAILED, CANCELLED, NOTHING_YET };

  AudioChannel();
  ~AudioChannel();
  AudioChannel(const AudioChannel&) = delete;
  AudioChannel& operator=(const AudioChannel&) = delete;

  // Worker side. push() turns samples into 16-bit PCM and returns false once
  // the request is cancelled, so synthesis stops.
  bool push(const float* samples, int count);
  void finish();
  void fail(const std::string& reason);

  // Connection side. next() waits at most `wait` for the next event; AUDIO
  // moves the PCM bytes produced since the last call into `pcm`.
  Event next(std::string& pcm, std::chrono::milliseconds wait);
  // Stops the request: the worker's next push() fails, a queued one is
  // skipped, and a running one stops before its next decoder step.
  void cancel();
  // The library's cancel handle that cancel() sets, for the request's options.
  KelmCancel* cancel_handle() const { return cancel_handle_; }

  bool cancelled() const { return cancelled_; }
  std::string error() const;
  uint64_t samples() const { return samples_; }
  // Seconds from the worker starting the request to its end (or to now).
  double synthesis_seconds() const;
  void mark_started();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  bool finished_ = false;
  bool failed_ = false;
  std::string error_;
  std::atomic<bool> cancelled_{false};
  KelmCancel* const cancel_handle_;
  std::atomic<uint64_t> samples_{0};
  std::chrono::steady_clock::time_point started_{}, ended_{};
};
