// What the HTTP layer hands to synthesis: a task and a way to submit it. The
// fixed worker pool (worker_pool.h) is the scheduler: its running requests
// share their decoder steps in the library's batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/audio_channel.h"
#include "server/voice_registry.h"

struct SpeechTask {
  std::string text;
  VoiceHandle voice;  // kept alive until the task ends
  std::string language;
  float rate = 1.0f;
  float budget_speed = 1.0f;  // KelmSpeakOptions.speed: at most 602 / speed codes per piece
  std::optional<uint64_t> seed;
  std::shared_ptr<AudioChannel> channel;  // audio out, cancellation in
};

class SpeechScheduler {
 public:
  virtual ~SpeechScheduler() = default;
  // Takes the task, or refuses it when the queue is full (false): the caller
  // answers 429. The task's channel then receives its audio and its end.
  virtual bool submit(SpeechTask task) = 0;
  virtual size_t waiting() const = 0;  // accepted, not yet started
  virtual size_t running() const = 0;
  // Cancels every waiting and running task.
  virtual void cancel_all() = 0;
};
