#include "hifigan/chunk_schedule.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

double frames_d(int64_t frames) { return static_cast<double>(frames); }

// Whether a chunk of `frames` arrives within the deadline share of its own
// audio, and so gains on playback.
bool gains_on_playback(const StreamSpeed& speed, int64_t frames) {
  return chunk_arrival_seconds(speed, frames) <=
         CHUNK_DEADLINE_SHARE * frames_d(frames) * HIFI_FRAME_SECONDS;
}

// The fewest frames from `from` on whose chunk gains on playback; longest + 1
// when none up to `longest` does. (Rounded pass widths make gaining uneven in
// the frames, so every length is tried.)
int64_t shortest_gaining(const StreamSpeed& speed, int64_t from, int64_t longest) {
  for (int64_t frames = from; frames <= longest; ++frames)
    if (gains_on_playback(speed, frames)) return frames;
  return longest + 1;
}

// The most frames, up to `longest`, whose chunk arrives within `seconds`; 0
// when not even one frame's does. Arrival grows with the frames.
int64_t most_arriving_within(const StreamSpeed& speed, double seconds, int64_t longest) {
  int64_t frames = longest;
  while (frames > 0 && chunk_arrival_seconds(speed, frames) > seconds) --frames;
  return frames;
}

void keep_latest(std::deque<double>& values, double value, size_t kept) {
  values.push_back(value);
  if (values.size() > kept) values.pop_front();
}

double median(const std::deque<double>& values) {
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const size_t middle = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

}  // namespace

double PassCost::seconds(int64_t frames) const {
  const auto measured = measured_seconds.find(frames);
  if (measured != measured_seconds.end()) return measured->second;
  return fixed_seconds + frame_seconds * frames_d(frames);
}

void PassCostEstimate::add(int64_t frames, double seconds) {
  keep_latest(frame_seconds_, seconds / (frames_d(frames) + FIXED_PART_FRAMES), PASSES_KEPT);
  keep_latest(seconds_by_width_[frames], seconds, PASSES_KEPT_PER_WIDTH);
}

std::optional<PassCost> PassCostEstimate::cost() const {
  if (frame_seconds_.empty()) return std::nullopt;
  const double frame_seconds = median(frame_seconds_);
  PassCost cost{FIXED_PART_FRAMES * frame_seconds, frame_seconds, {}};
  for (const auto& [width, seconds] : seconds_by_width_)
    cost.measured_seconds.emplace(width, median(seconds));
  return cost;
}

double chunk_arrival_seconds(const StreamSpeed& speed, int64_t frames) {
  const int64_t width = rounded_up(frames + speed.context_frames, speed.width_step);
  return (frames_d(frames) + speed.frames_per_code) * speed.decoder_frame_seconds +
         speed.vocoder.seconds(width);
}

bool faster_than_real_time(const StreamSpeed& speed, int64_t frames) {
  return chunk_arrival_seconds(speed, frames) < frames_d(frames) * HIFI_FRAME_SECONDS;
}

int64_t next_chunk_frames(const StreamSpeed& speed, double buffered_seconds, int64_t longest) {
  if (!faster_than_real_time(speed, longest)) return longest;
  const int64_t gaining = shortest_gaining(speed, MIN_CHUNK_FRAMES, longest);
  const int64_t fitting =
      most_arriving_within(speed, CHUNK_DEADLINE_SHARE * buffered_seconds, longest);
  return fitting < gaining ? std::min(gaining, longest) : fitting;
}

int64_t first_chunk_frames(const StreamSpeed& speed, int64_t shortest, int64_t longest) {
  const int64_t gaining = shortest_gaining(speed, MIN_CHUNK_FRAMES, longest);
  if (gaining > longest) return shortest;
  const double needed = std::ceil(chunk_arrival_seconds(speed, gaining) /
                                  (CHUNK_DEADLINE_SHARE * HIFI_FRAME_SECONDS));
  return std::clamp<int64_t>(std::llround(needed), shortest, longest);
}
