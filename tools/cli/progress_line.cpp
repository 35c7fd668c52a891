#include "cli/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

double seconds_between(ProgressLine::Clock::time_point from, ProgressLine::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void ProgressLine::piece_begins(int done, int count) {
  done_ = done;
  count_ = count;
  piece_start_ = Clock::now();
}

std::string ProgressLine::time_left() const {
  if (done_ == 0) return "estimating the time left";
  const auto now = Clock::now();
  const double per_piece = seconds_between(start_, piece_start_) / done_;
  const double left = per_piece * (count_ - done_) - seconds_between(piece_start_, now);
  return "about " + std::to_string(static_cast<long>(std::ceil(std::max(left, 0.0)))) +
         " s left";
}

std::string ProgressLine::text(double audio_seconds) const {
  const double real_time = seconds_between(start_, Clock::now()) / audio_seconds;
  char line[160];
  if (count_ <= 1) {
    std::snprintf(line, sizeof line, "kelm-tts: %.2f s of audio so far, %.2f x real time",
                  audio_seconds, real_time);
  } else {
    std::snprintf(line, sizeof line, "kelm-tts: piece %d/%d, %.2f s of audio, %.2f x real time, %s",
                  done_ + 1, count_, audio_seconds, real_time, time_left().c_str());
  }
  return line;
}

void ProgressLine::show(double audio_seconds) {
  const std::string line = text(audio_seconds);
  const size_t cover = shown_width_ > line.size() ? shown_width_ - line.size() : 0;
  std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(cover), "");
  shown_width_ = line.size();
}

void ProgressLine::finish() {
  if (shown_width_ > 0) std::fprintf(stderr, "\n");
  shown_width_ = 0;
}
