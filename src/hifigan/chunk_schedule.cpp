#include "hifigan/chunk_schedule.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

double frames_d(int64_t frames) { return static_cast<double>(frames); }

// Frames the decoder makes during the pass of a chunk of `frames`: the head
// start of the chunk after it.
double head_start_of_pass(const StreamSpeed& speed, int64_t frames) {
  if (speed.decoder_frame_seconds <= 0) return 0;
  return speed.pass_overlap * speed.vocoder.seconds(frames + speed.context_frames) /
         speed.decoder_frame_seconds;
}

// Arrival of a chunk of `frames` of which the decoder made `ahead` already.
double arrival_seconds(const StreamSpeed& speed, int64_t frames, double ahead) {
  const double to_make = std::max(0.0, frames_d(frames) + speed.frames_per_code - ahead);
  return to_make * speed.decoder_frame_seconds +
         speed.vocoder.seconds(frames + speed.context_frames);
}

// Arrival of a chunk of `frames` after one as long: what chunks of that
// length take while they follow each other, whatever the head start now.
double steady_arrival_seconds(const StreamSpeed& speed, int64_t frames) {
  return arrival_seconds(speed, frames, head_start_of_pass(speed, frames));
}

// Whether chunks of `frames` that follow each other arrive within the
// deadline share of their own audio, and so gain on playback.
bool gains_on_playback(const StreamSpeed& speed, int64_t frames) {
  return steady_arrival_seconds(speed, frames) <=
         speed.deadline_share * frames_d(frames) * HIFI_FRAME_SECONDS;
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

double median_of(const std::deque<double>& values) {
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const size_t middle = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

}  // namespace

void LatestMedian::add(double value) { keep_latest(values_, value, kept_); }

std::optional<double> LatestMedian::median() const {
  if (values_.empty()) return std::nullopt;
  return median_of(values_);
}

double PassCost::seconds(int64_t frames) const {
  if (measured_seconds.empty()) return fixed_seconds + frame_seconds * frames_d(frames);
  const auto above = measured_seconds.lower_bound(frames);
  if (above != measured_seconds.end() && above->first == frames) return above->second;
  const auto scaled_from = [&](const std::pair<const int64_t, double>& timed) {
    return timed.second * (frames_d(frames) + PassCostEstimate::FIXED_PART_FRAMES) /
           (frames_d(timed.first) + PassCostEstimate::FIXED_PART_FRAMES);
  };
  if (above == measured_seconds.begin()) return scaled_from(*above);
  const auto below = std::prev(above);
  if (above == measured_seconds.end()) return scaled_from(*below);
  const double along = frames_d(frames - below->first) / frames_d(above->first - below->first);
  return below->second + along * (above->second - below->second);
}

void PassCostEstimate::add(int64_t frames, double seconds) {
  keep_latest(frame_seconds_, seconds / (frames_d(frames) + FIXED_PART_FRAMES), PASSES_KEPT);
  keep_latest(seconds_by_width_[frames], seconds, PASSES_KEPT_PER_WIDTH);
}

std::optional<PassCost> PassCostEstimate::cost() const {
  if (frame_seconds_.empty()) return std::nullopt;
  const double frame_seconds = median_of(frame_seconds_);
  PassCost cost{FIXED_PART_FRAMES * frame_seconds, frame_seconds, {}};
  for (const auto& [width, seconds] : seconds_by_width_)
    cost.measured_seconds.emplace(width, median_of(seconds));
  return cost;
}

void ArrivalErrors::add(double predicted_seconds, double actual_seconds) {
  if (predicted_seconds > 0) keep_latest(ratios_, actual_seconds / predicted_seconds, ARRIVALS_KEPT);
}

double ArrivalErrors::deadline_share() const {
  if (ratios_.size() < 2) return CHUNK_DEADLINE_SHARE;
  std::vector<double> sorted(ratios_.begin(), ratios_.end());
  std::sort(sorted.begin(), sorted.end());
  const double late = std::max(1.0, sorted[sorted.size() - 2]);
  return std::max(CHUNK_DEADLINE_SHARE / late, LEAST_DEADLINE_SHARE);
}

double chunk_deadline_seconds(const StreamSpeed& speed, double buffered_seconds) {
  return speed.deadline_share * buffered_seconds - CHUNK_DEADLINE_SLACK_SECONDS;
}

double chunk_arrival_seconds(const StreamSpeed& speed, int64_t frames) {
  return arrival_seconds(speed, frames, speed.frames_ahead);
}

bool faster_than_real_time(const StreamSpeed& speed, int64_t frames) {
  return arrival_seconds(speed, frames, 0) < frames_d(frames) * HIFI_FRAME_SECONDS;
}

int64_t next_chunk_frames(const StreamSpeed& speed, double buffered_seconds, int64_t longest) {
  if (!faster_than_real_time(speed, longest)) return longest;
  const int64_t gaining = shortest_gaining(speed, MIN_CHUNK_FRAMES, longest);
  const int64_t fitting =
      most_arriving_within(speed, chunk_deadline_seconds(speed, buffered_seconds), longest);
  return fitting < gaining ? std::min(gaining, longest) : fitting;
}

// The shortest chunk that gains on playback comes in time after a first
// chunk exactly when next_chunk_frames finds a chunk that does both.
int64_t first_chunk_frames(const StreamSpeed& speed, int64_t shortest, int64_t longest_first,
                           int64_t longest) {
  const int64_t gaining = shortest_gaining(speed, MIN_CHUNK_FRAMES, longest);
  if (gaining > longest || !faster_than_real_time(speed, longest)) return shortest;
  for (int64_t first = shortest; first < longest_first; ++first) {
    const double held = frames_d(first) * HIFI_FRAME_SECONDS;
    const double arrival = arrival_seconds(speed, gaining, head_start_of_pass(speed, first));
    if (arrival <= chunk_deadline_seconds(speed, held)) return first;
  }
  return longest_first;
}
