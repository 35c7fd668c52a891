#include "server/audio_channel.h"

#include "server/audio_encoding.h"

AudioChannel::AudioChannel() : cancel_handle_(kelm_cancel_new()) {}

AudioChannel::~AudioChannel() { kelm_cancel_free(cancel_handle_); }

bool AudioChannel::push(const float* samples, int count) {
  if (cancelled_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    append_pcm16(samples, static_cast<size_t>(count), pending_);
  }
  samples_ += static_cast<uint64_t>(count);
  changed_.notify_all();
  return !cancelled_;
}

void AudioChannel::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    ended_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void AudioChannel::fail(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = failed_ = true;
    error_ = reason;
    ended_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

AudioChannel::Event AudioChannel::next(std::string& pcm, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return !pending_.empty() || finished_ || cancelled_; });
  if (!pending_.empty()) {
    pcm.clear();
    pcm.swap(pending_);
    return Event::AUDIO;
  }
  if (failed_) return Event::FAILED;
  if (finished_) return Event::DONE;
  if (cancelled_) return Event::CANCELLED;
  return Event::NOTHING_YET;
}

void AudioChannel::cancel() {
  cancelled_ = true;
  kelm_cancel_set(cancel_handle_);
  changed_.notify_all();
}

std::string AudioChannel::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void AudioChannel::mark_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = std::chrono::steady_clock::now();
}

double AudioChannel::synthesis_seconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ == std::chrono::steady_clock::time_point{}) return 0.0;
  const auto end = finished_ ? ended_ : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - started_).count();
}
