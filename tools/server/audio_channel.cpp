/*
 * Passes encoded audio from a producing thread to a consuming one through a byte buffer guarded by
 * a mutex. The producer pushes samples into the encoder, whose callback appends the output to the
 * buffer, and the consumer takes all of it at once with next(). The stream ends through finish()
 * or fail(), which record the end time and wake the consumer. Cancellation travels the other way
 * through an atomic flag and the library's handle.
 */
#include "server/audio_channel.h"

#include <stdexcept>

AudioChannel::AudioChannel(const std::string& format, int sample_rate)
    : cancel_handle_(kelm_cancel_new()),
      encoder_(kelm_encoder_open(format.c_str(), sample_rate, &AudioChannel::receive, this)) {
  if (!encoder_) {
    const char* error = kelm_get_last_error();
    throw std::runtime_error(error ? error : "the encoder cannot start");
  }
}

int AudioChannel::receive(const void* bytes, size_t size, void* self) {
  auto* channel = static_cast<AudioChannel*>(self);
  {
    // This takes mutex_ itself, and the mutex is not recursive, so encoder calls that can lead
    // here must be made without holding it, as push() and finish() do.
    std::lock_guard<std::mutex> lock(channel->mutex_);
    channel->pending_.append(static_cast<const char*>(bytes), size);
  }
  channel->changed_.notify_all();
  return 0;
}

void AudioChannel::fail_encoding() {
  const char* error = kelm_get_last_error();
  fail(error ? error : "encoding failed");
}

bool AudioChannel::push(const float* samples, int count) {
  if (cancelled_) return false;
  if (kelm_encoder_write(encoder_.get(), samples, count) != 0) {
    fail_encoding();
    return false;
  }
  samples_ += static_cast<uint64_t>(count);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_started_ = true;
  }
  // receive() may have signalled while audio_started_ was still false, when next() would not hand
  // the bytes out, so waiters are woken again.
  changed_.notify_all();
  return !cancelled_;
}

void AudioChannel::finish() {
  // The encoder is closed before finished_ is set, so its last bytes are pending by the time
  // next() can see the end.
  if (!cancelled_ && !failed() && kelm_encoder_finish(encoder_.get()) != 0) return fail_encoding();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return;  // an encoder failure stopped the synthesis
    finished_ = true;
    ended_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

void AudioChannel::fail(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failure also counts as finished, which ends waits in next() and stops the clock of
    // synthesis_seconds().
    finished_ = failed_ = true;
    error_ = reason;
    ended_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

AudioChannel::Event AudioChannel::next(std::string& bytes, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A container's header alone is no audio yet: the answer waits for speech.
  const auto ready = [&] { return !pending_.empty() && (audio_started_ || (finished_ && !failed_)); };
  changed_.wait_for(lock, wait, [&] { return ready() || finished_ || cancelled_; });
  // Pending audio goes out before any end is reported: after a failure the bytes already encoded
  // are returned first, and FAILED follows on a later call. A header with no audio behind it is
  // held back on failure.
  if (ready()) {
    bytes.clear();
    bytes.swap(pending_);
    return Event::AUDIO;
  }
  // Must be tested before finished_, since fail() sets both and the failure would otherwise be
  // reported as DONE.
  if (failed_) return Event::FAILED;
  if (finished_) return Event::DONE;
  if (cancelled_) return Event::CANCELLED;
  return Event::NOTHING_YET;
}

void AudioChannel::cancel() {
  cancelled_ = true;
  kelm_cancel_set(cancel_handle_.get());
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
  // A default time point means mark_started() has not run, so no time is counted.
  if (started_ == std::chrono::steady_clock::time_point{}) return 0.0;
  const auto end = finished_ ? ended_ : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - started_).count();
}

bool AudioChannel::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}
