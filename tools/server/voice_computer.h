// Computes voices from recordings on one long-lived thread. The compute
// library keeps a team of threads for every thread that calls it; connection
// threads come and go by the hundred, and each upload computed on one of them
// would leave such a team behind until that thread ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelm_engine.h"

class VoiceComputer {
 public:
  VoiceComputer();
  ~VoiceComputer();
  VoiceComputer(const VoiceComputer&) = delete;
  VoiceComputer& operator=(const VoiceComputer&) = delete;

  // kelm_voice_from_audio on the computing thread; on failure null and the
  // library's reason in `error`. The library's warnings about the recording
  // go into `warnings`.
  KelmVoice* from_recording(const std::string& path, std::string& error,
                      std::vector<std::string>& warnings);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // at most one waiting: callers take turns
  uint64_t submitted_ = 0, finished_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};
