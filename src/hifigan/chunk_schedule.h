// How a streamed request cuts its audio into chunks. A chunk of c frames
// comes after c new frames of the decoder (and up to one step more, as frames
// come a step at a time) and a vocoder pass over c frames and their context.
// From the measured speed of both, each chunk is as long as fits in the time
// the audio already delivered still plays, and the first chunk is the
// shortest after which chunks can keep ahead of playback.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "hifigan/hifigan_layout.h"

// Seconds of audio per generator frame.
constexpr double HIFI_FRAME_SECONDS =
    static_cast<double>(kelm_hifi::SAMPLES_PER_FRAME) / kelm_hifi::OUTPUT_SAMPLE_RATE;
// Shortest chunk: below it the vocoder spends most of its work on the
// context around the chunk.
constexpr int64_t MIN_CHUNK_FRAMES = 8;
// Longest first chunk a stream plans (0.34 s of audio): a stream that would
// need a longer one to keep ahead is so near real time that the errors of
// its measured speed decide whether it runs dry. At 2 threads a planned
// first chunk of 117 frames made first audio 1.3 s and playback still ran
// dry three times.
constexpr int64_t LONGEST_FIRST_CHUNK_FRAMES = 32;
// Share of the time left that a chunk may take to arrive, for the jitter of
// the decoder steps and of the vocoder passes: the most, taken while chunks
// arrive as predicted, and the least, however late they came.
constexpr double CHUNK_DEADLINE_SHARE = 0.8;
constexpr double LEAST_DEADLINE_SHARE = 0.5;
// Time a chunk must also arrive before the delivered audio runs out: a step or
// a pass held up on a busy machine comes late by tens of milliseconds whatever
// its length, which a share of a first chunk of 11 to 15 frames did not cover.
constexpr double CHUNK_DEADLINE_SLACK_SECONDS = 0.05;

// Wall time of a vocoder pass by the width it runs on: the time measured at
// that width where there is one; else interpolated between the nearest
// measured widths, or scaled by the frames (with the fixed part's) from the
// nearest one; else, with none measured, a part that does not depend on the
// width and a part per frame.
struct PassCost {
  double fixed_seconds;
  double frame_seconds;
  std::map<int64_t, double> measured_seconds;  // by width
  double seconds(int64_t frames) const;
};

// The cost of the next pass from the latest timed ones. Passes alone cost
// about 35 ms plus 1.0 to 1.5 ms per frame at 7 threads and 43 ms plus 2.9 ms
// at 2, but not evenly (at 7 threads a pass of 208 frames took 1.3 x one of
// 192, and wide passes cost more per frame than narrow ones), and single
// passes on a busy machine can take twice as long as their neighbours. So a
// width's cost is the median of its latest passes, and a width not timed yet
// costs what its timed neighbours say (a median cost per frame over all
// widths underestimated wide passes by a third). The fixed part is taken as
// FIXED_PART_FRAMES frames' worth (a fit of both parts to so few noisy passes
// gave fixed parts of 150 ms).
class PassCostEstimate {
 public:
  static constexpr double FIXED_PART_FRAMES = 24;
  static constexpr size_t PASSES_KEPT = 8;
  static constexpr size_t PASSES_KEPT_PER_WIDTH = 3;

  void add(int64_t frames, double seconds);
  // Null before the first pass.
  std::optional<PassCost> cost() const;

 private:
  std::deque<double> frame_seconds_;  // per pass: seconds / (frames + FIXED_PART_FRAMES)
  std::map<int64_t, std::deque<double>> seconds_by_width_;
};

// How late the latest chunks came against their predicted arrival. The
// deadline share shrinks by the latest ratios of actual to predicted arrival
// time above 1, so that a noisy machine plans with a wider margin: on this
// machine single chunks came 1.3 to 1.5 x later than predicted. The largest
// ratio but one counts, so that a single hiccup does not halve the share.
class ArrivalErrors {
 public:
  static constexpr size_t ARRIVALS_KEPT = 16;

  void add(double predicted_seconds, double actual_seconds);
  double deadline_share() const;

 private:
  std::deque<double> ratios_;
};

// The median of the latest values added: the decoder's seconds per code from
// the spacing of the times its codes were made, so that a step held up by a
// vocoder pass does not count; the share of a pass in which the decoder kept
// making codes.
class LatestMedian {
 public:
  explicit LatestMedian(size_t kept) : kept_(kept) {}
  void add(double value);
  // Null before the first value.
  std::optional<double> median() const;

 private:
  size_t kept_;
  std::deque<double> values_;
};

// What a stream measured so far.
struct StreamSpeed {
  double decoder_frame_seconds;  // decoder wall time per generator frame
  PassCost vocoder;
  double frames_per_code;        // generator frames one decoder step adds
  int64_t context_frames;        // frames the vocoder runs on around a chunk
  double deadline_share = CHUNK_DEADLINE_SHARE;
  // Frames the decoder made beyond those the stream took: batched steps run on
  // while the stream's thread runs a pass, so the next chunk has that head start.
  double frames_ahead = 0;
  // Share of a pass's time in which the decoder keeps making codes: near 1
  // where the pass runs beside the steps, 0 where it holds them up.
  double pass_overlap = 0;
};

// Seconds within which the next chunk must arrive when `buffered_seconds` of
// the delivered audio are still to play: the deadline share of them, less
// the slack.
double chunk_deadline_seconds(const StreamSpeed& speed, double buffered_seconds);

// Seconds from the delivery of one chunk until the next one of `frames`
// frames is ready, at the worst: the frames the decoder has still to make,
// then the pass.
double chunk_arrival_seconds(const StreamSpeed& speed, int64_t frames);

// Whether the stream makes audio faster than it plays in chunks of `frames`,
// each made after the pass of the one before (no head start): the share of a
// pass in which the decoder steps on is measured at the pace of the steps
// between passes, and at 2 threads, where a stream barely kept up, counting
// on it made more chunks come late.
bool faster_than_real_time(const StreamSpeed& speed, int64_t frames);

// Frames of the next chunk, up to `longest`, when `buffered_seconds` of the
// delivered audio are still to play (negative: playback already waits). The
// most that arrive within the deadline of that time, if they also gain
// audio on playback; otherwise the playback cannot be kept going by chunks
// that come in time, and the shortest chunk that gains on it is taken. A
// stream slower than real time cannot avoid running dry: it takes the
// longest chunks, which waste the least work on context and make the fewest
// gaps.
int64_t next_chunk_frames(const StreamSpeed& speed, double buffered_seconds, int64_t longest);

// Frames of the first chunk, from `shortest` to `longest_first`: the fewest
// after which next_chunk_frames (up to `longest`) finds chunks that come in
// time and gain on playback, the decoder's head start being what it makes
// during the first chunk's pass. When none up to `longest_first` is enough:
// `longest_first` if some chunk gains on playback; `shortest` if none does or
// the stream is not faster than real time, which runs dry whatever it does.
int64_t first_chunk_frames(const StreamSpeed& speed, int64_t shortest, int64_t longest_first,
                           int64_t longest);
