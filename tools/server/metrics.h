// Counters of the service, rendered in the Prometheus text format.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class Metrics {
 public:
  void count_request(const std::string& route, int status);
  void add_speech(double audio_seconds, double synthesis_seconds);
  void observe_time_to_first_byte(double seconds);

  // Synthesis seconds of a request, averaged over recent ones (0 before any).
  double recent_synthesis_seconds() const;

  // `queue_length` and `running` are read when rendering.
  std::string render(size_t queue_length, size_t running) const;

 private:
  static constexpr std::array<double, 10> TTFB_BOUNDS = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60};

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, unsigned long long> requests_;
  double audio_seconds_ = 0, synthesis_seconds_ = 0;
  unsigned long long syntheses_ = 0;
  double recent_synthesis_seconds_ = 0;
  std::array<unsigned long long, TTFB_BOUNDS.size()> ttfb_buckets_{};
  unsigned long long ttfb_count_ = 0;
  double ttfb_sum_ = 0;
};
