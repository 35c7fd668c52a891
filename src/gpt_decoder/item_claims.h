// Items of one stage of a step handed out to whichever thread of the team
// asks next. A thread slowed down by the host or by its memory then does less
// of the stage instead of holding up every other thread at the barrier that
// ends it. Which thread computes an item does not change its value, so
// results keep their bits.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "gpt_decoder/step_kernels.h"

namespace kelm_gpt {

class ItemClaims {
 public:
  // Calls work(range) for ranges of the `count` items, claimed one after the
  // other, until every item is taken. Each of the team's `threads` members
  // calls it; each item goes to exactly one of them. A claim takes a share of
  // what is left (as OpenMP's guided schedule does), cut at multiples of
  // `group` items: long runs of memory at first and small ones at the end,
  // so that the threads finish together.
  template <typename Work>
  void take_all(int64_t count, int64_t group, int threads, const Work& work) {
    const int64_t parts = CLAIMS_PER_THREAD * threads;
    // The barrier after the stage orders the results; the count needs no more.
    int64_t begin = next_.load(std::memory_order_relaxed);
    while (begin < count) {
      const int64_t share = (count - begin) / parts / group * group;
      const int64_t end = std::min(count, begin + std::max(group, share));
      if (next_.compare_exchange_weak(begin, end, std::memory_order_relaxed)) {
        work(ItemRange{begin, end});
        begin = next_.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  // A claim takes 1 / (this x threads) of the items left.
  static constexpr int64_t CLAIMS_PER_THREAD = 2;
  std::atomic<int64_t> next_{0};
};

}  // namespace kelm_gpt
