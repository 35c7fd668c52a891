#include "gpt_decoder/compute_turns.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "gpt_decoder/step_batcher.h"

namespace kelm_batch {

namespace {

// A ticket queue: turns are served in the order they were asked for.
class TurnQueue {
 public:
  void take() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    served_.wait(lock, [&] { return now_serving_ == ticket; });
  }
  void give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++now_serving_;
    }
    served_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable served_;
  uint64_t next_ticket_ = 0;
  uint64_t now_serving_ = 0;
};

TurnQueue& turns() {
  static TurnQueue* queue = new TurnQueue;  // never destroyed, like the step thread
  return *queue;
}

}  // namespace

ComputeTurn::ComputeTurn(bool wanted) : held_(wanted && max_batch_rows() > 1) {
  if (held_) turns().take();
}

ComputeTurn::~ComputeTurn() {
  if (held_) turns().give();
}

}  // namespace kelm_batch
