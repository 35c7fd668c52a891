// The progress of a kelm-tts run: the pieces of its text as the library
// reports them, and the line that a terminal shows while it speaks.
#pragma once

#include <chrono>
#include <string>

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressLine(Clock::time_point start) : start_(start), piece_start_(start) {}

  // The library begins the piece after `done` of `count`.
  void piece_begins(int done, int count);

  // Rewrites the line on standard error, covering a longer previous one:
  // "kelm-tts: piece 2/5, 3.41 s of audio, 0.82 x real time, about 6 s left"
  // (without the pieces and the time left for a text of one piece); the
  // time left follows from the time each finished piece took.
  void show(double audio_seconds);

  // Ends the line shown, if any, so that what follows starts a new one.
  void finish();

  int piece_count() const { return count_; }

 private:
  std::string text(double audio_seconds) const;
  std::string time_left() const;

  Clock::time_point start_, piece_start_;  // of the run, of the piece being spoken
  int done_ = 0, count_ = 1;
  size_t shown_width_ = 0;  // 0 while no line is shown
};
