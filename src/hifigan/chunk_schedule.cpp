#include "hifigan/chunk_schedule.h"

#include <algorithm>
#include <cmath>

namespace {

double frames_d(int64_t frames) { return static_cast<double>(frames); }

// The most frames whose chunk arrives within `seconds`, any integer (negative
// when not even an empty chunk does).
double frames_arriving_within(const StreamSpeed& speed, double seconds) {
  const double fixed = chunk_arrival_seconds(speed, 0);
  return std::floor((seconds - fixed) / (speed.decoder_frame_seconds + speed.vocoder_frame_seconds));
}

// The fewest frames whose chunk arrives within the deadline share of its own
// audio, so that each such chunk gains on playback; longest + 1 when none up
// to `longest` does.
int64_t frames_gaining_on_playback(const StreamSpeed& speed, int64_t longest) {
  const double margin = CHUNK_DEADLINE_SHARE * HIFI_FRAME_SECONDS - speed.decoder_frame_seconds -
                        speed.vocoder_frame_seconds;
  if (margin <= 0) return longest + 1;
  const double frames = std::ceil(chunk_arrival_seconds(speed, 0) / margin);
  return frames > frames_d(longest) ? longest + 1 : std::max<int64_t>(1, std::llround(frames));
}

}  // namespace

double chunk_arrival_seconds(const StreamSpeed& speed, int64_t frames) {
  return (frames_d(frames) + speed.frames_per_code) * speed.decoder_frame_seconds +
         frames_d(frames + speed.context_frames) * speed.vocoder_frame_seconds;
}

bool faster_than_real_time(const StreamSpeed& speed, int64_t frames) {
  return chunk_arrival_seconds(speed, frames) < frames_d(frames) * HIFI_FRAME_SECONDS;
}

int64_t next_chunk_frames(const StreamSpeed& speed, double buffered_seconds, int64_t longest) {
  if (!faster_than_real_time(speed, longest)) return longest;
  const int64_t gaining = std::max(MIN_CHUNK_FRAMES, frames_gaining_on_playback(speed, longest));
  const double fitting = frames_arriving_within(speed, CHUNK_DEADLINE_SHARE * buffered_seconds);
  if (fitting < frames_d(gaining)) return std::min(gaining, longest);
  return static_cast<int64_t>(std::min(fitting, frames_d(longest)));
}

int64_t first_chunk_frames(const StreamSpeed& speed, int64_t shortest, int64_t longest) {
  const int64_t gaining = frames_gaining_on_playback(speed, longest);
  if (gaining > longest) return shortest;
  const double needed =
      std::ceil(chunk_arrival_seconds(speed, std::max(gaining, MIN_CHUNK_FRAMES)) /
                (CHUNK_DEADLINE_SHARE * HIFI_FRAME_SECONDS));
  return std::clamp<int64_t>(std::llround(needed), shortest, longest);
}
