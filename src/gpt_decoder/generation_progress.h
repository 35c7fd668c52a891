// How far a generation's steps have got, for a consumer of its codes on
// another thread: batched steps run ahead of the thread that takes their
// codes, so the codes it has taken do not say how many are made. Also
// whether the consumer holds the steps for now (kelm_batch::HeldSteps).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

class GenerationProgress {
 public:
  using Clock = std::chrono::steady_clock;

  struct Made {
    int codes = 0;             // codes made so far, the prompt pass's first one included
    Clock::time_point latest;  // when the latest of them was made
  };

  // Called by the thread that runs the steps, after each code.
  void made_code() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++made_.codes;
    made_.latest = Clock::now();
  }

  Made made() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

  bool held() const { return held_.load(std::memory_order_relaxed); }
  void set_held(bool held) { held_.store(held, std::memory_order_relaxed); }

 private:
  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  Made made_;
};
