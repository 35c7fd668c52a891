// What a KelmCancel handle of the public interface holds.
#pragma once

#include <atomic>

struct KelmCancel {
  std::atomic<bool> flag{false};
};
