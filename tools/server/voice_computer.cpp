/*
 * Runs voice computations one at a time on a single thread, started on first use. from_recording
 * waits until the job_ slot is free, fills it and sleeps until finished_ reaches its ticket; run()
 * executes the job with the mutex released. One condition variable announces each of these
 * changes, so every waiter tests its own predicate.
 */
#include "server/voice_computer.h"

#include "server/library_warnings.h"

VoiceComputer::VoiceComputer() = default;

VoiceComputer::~VoiceComputer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

KelmVoice* VoiceComputer::from_recording(const std::string& path, std::string& error,
                                   std::vector<std::string>& warnings) {
  KelmVoice* voice = nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });  // on first use
  changed_.wait(lock, [this] { return !job_; });
  // Captures locals by reference, which holds because the caller does not return before the job is
  // done.
  job_ = [&] {
    const WarningCapture capture;  // the library logs on the computing thread
    voice = kelm_voice_from_audio(path.c_str());
    warnings = capture.lines();
    if (!voice) {
      const char* reason = kelm_get_last_error();  // the computing thread's
      error = reason ? reason : "unknown error";
    }
  };
  const uint64_t ticket = ++submitted_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return finished_ >= ticket; });
  return voice;
}

void VoiceComputer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return job_ || stopping_; });
    // A job already placed is still run when stopping.
    if (!job_) return;
    lock.unlock();
    job_();
    lock.lock();
    job_ = nullptr;
    ++finished_;
    changed_.notify_all();
  }
}
