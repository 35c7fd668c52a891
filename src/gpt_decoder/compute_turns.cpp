#include "gpt_decoder/compute_turns.h"

#include <omp.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "gpt_decoder/step_batcher.h"

namespace kelm_batch {

namespace {

// Least time a long stage holds its turn before it lets waiting stages run:
// running streams then wait at most about this long for a step, while a
// newcomer's prompt pass is not stretched over one step per layer (which
// delayed its first audio by more than the pauses it saved).
constexpr std::chrono::milliseconds PASS_ON_AFTER{100};

// A ticket queue: turns are served in the order they were asked for.
class TurnQueue {
 public:
  void take() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    served_.wait(lock, [&] { return now_serving_ == ticket; });
  }
  bool others_waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ticket_ > now_serving_ + 1;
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

ComputeTurn::ComputeTurn(bool wanted, TeamAfterTurn team)
    : held_(wanted && max_batch_rows() > 1), team_(team) {
  if (held_) turns().take();
  taken_ = std::chrono::steady_clock::now();
}

void ComputeTurn::pass_on() {
  if (!held_ || std::chrono::steady_clock::now() - taken_ < PASS_ON_AFTER ||
      !turns().others_waiting())
    return;
  give();
  turns().take();
  taken_ = std::chrono::steady_clock::now();
}

void ComputeTurn::give() {
  if (team_ == TeamAfterTurn::kRelease || turns().others_waiting()) {
    omp_pause_resource_all(omp_pause_soft);
  }
  turns().give();
}

ComputeTurn::~ComputeTurn() {
  if (held_) give();
}

}  // namespace kelm_batch
