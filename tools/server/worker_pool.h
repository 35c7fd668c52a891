// A fixed set of synthesis threads taking tasks from a bounded queue. The
// library batches the decoder steps of the requests the threads run at once,
// so the threads are the batch: main sets the library's largest batch to
// their number.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/speech_scheduler.h"

class WorkerPool : public SpeechScheduler {
 public:
  // `workers` threads; at most `queue` tasks wait for one.
  WorkerPool(int workers, int queue);
  // Cancels what is left and joins the threads.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool submit(SpeechTask task) override;
  size_t waiting() const override;
  size_t running() const override;
  void cancel_all() override;

 private:
  void work();

  const size_t capacity_;  // running + waiting
  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::deque<SpeechTask> queue_;
  std::vector<std::shared_ptr<AudioChannel>> active_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Speaks one task into its channel with kelm_speak_stream and returns the
// failure's text, if any. The channel's end (finish or fail) is left to the
// caller.
std::optional<std::string> run_speech_task(const SpeechTask& task);
