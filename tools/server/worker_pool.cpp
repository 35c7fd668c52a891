/*
 * Runs speech tasks on a fixed set of threads. submit() queues a task or refuses it, a worker
 * moves it from queue_ to active_ and speaks it into its channel, then ends the channel with
 * finish or fail. One mutex guards the queue, the active list and the stop flag, and is released
 * while a task is spoken.
 */
#include "server/worker_pool.h"

#include <algorithm>

#include "kelm_engine.h"

namespace {

int deliver(const float* samples, int count, void* channel) {
  return static_cast<AudioChannel*>(channel)->push(samples, count) ? 0 : 1;
}

}  // namespace

std::optional<std::string> run_speech_task(const SpeechTask& task) {
  AudioChannel& channel = *task.channel;
  channel.mark_started();
  // A task cancelled while it waited is not synthesised; it counts as no failure, so the worker
  // finishes its channel.
  if (channel.cancelled()) return std::nullopt;
  KelmSpeakOptions options;
  kelm_speak_options_init(&options);
  options.language = task.language.c_str();
  options.speed = task.budget_speed;
  options.rate = task.rate;
  options.has_seed = task.seed.has_value();
  options.seed = task.seed.value_or(0);
  options.cancel = channel.cancel_handle();
  const int status = kelm_speak_stream(task.text.c_str(), task.voice->voice.get(), &options,
                                       deliver, &channel);
  if (status >= 0) return std::nullopt;
  const char* error = kelm_get_last_error();
  return std::string(error ? error : "synthesis failed");
}

WorkerPool::WorkerPool(int workers, int queue)
    : capacity_(static_cast<size_t>(workers) + static_cast<size_t>(queue)) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    // The flag is set before cancel_all(), so no task can slip in afterwards uncancelled. The lock
    // must end first because cancel_all() takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cancel_all();
  available_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool WorkerPool::submit(SpeechTask task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || queue_.size() + active_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  available_.notify_one();
  return true;
}

size_t WorkerPool::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

size_t WorkerPool::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_.size();
}

void WorkerPool::cancel_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SpeechTask& task : queue_) task.channel->cancel();
  for (const auto& channel : active_) channel->cancel();
}

void WorkerPool::work() {
  for (;;) {
    SpeechTask task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      available_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Tested instead of stopping_, so tasks still queued at shutdown are taken and their
      // channels ended too.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      // Done under the same lock as the pop, so submit() never sees the task missing from both
      // counts.
      active_.push_back(task.channel);
    }
    const std::optional<std::string> failure = run_speech_task(task);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_.erase(std::find(active_.begin(), active_.end(), task.channel));
    }
    // The task leaves the count before its client sees the end of the answer,
    // so that a client's next request never finds its last one still counted.
    if (failure) {
      task.channel->fail(*failure);
    } else {
      task.channel->finish();
    }
  }
}
