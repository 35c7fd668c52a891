// How a streamed request cuts its audio into chunks. A chunk of c frames
// comes after c new frames of the decoder (and up to one step more, as frames
// come a step at a time) and a vocoder pass over c frames and their context.
// From the measured speed of both, each chunk is as long as fits in the time
// the audio already delivered still plays, and the first chunk is the
// shortest after which chunks can keep ahead of playback.
#pragma once

#include <cstdint>

#include "hifigan/hifigan_layout.h"

// Seconds of audio per generator frame.
constexpr double HIFI_FRAME_SECONDS =
    static_cast<double>(kelm_hifi::SAMPLES_PER_FRAME) / kelm_hifi::OUTPUT_SAMPLE_RATE;
// Shortest chunk: below it the vocoder spends most of its work on the
// context around the chunk.
constexpr int64_t MIN_CHUNK_FRAMES = 8;
// Share of the time left that a chunk may take to arrive, for the jitter of
// the decoder steps and of the vocoder passes.
constexpr double CHUNK_DEADLINE_SHARE = 0.8;

// What a stream measured so far.
struct StreamSpeed {
  double decoder_frame_seconds;  // decoder wall time per generator frame
  double vocoder_frame_seconds;  // vocoder wall time per generator frame it ran on
  double frames_per_code;        // generator frames one decoder step adds
  int64_t context_frames;        // frames the vocoder runs on around a chunk
};

// Seconds from the delivery of one chunk until the next one of `frames`
// frames is ready, at the worst.
double chunk_arrival_seconds(const StreamSpeed& speed, int64_t frames);

// Whether the stream makes audio faster than it plays in chunks of `frames`.
bool faster_than_real_time(const StreamSpeed& speed, int64_t frames);

// Frames of the next chunk, up to `longest`, when `buffered_seconds` of the
// delivered audio are still to play (negative: playback already waits). The
// most that arrive within the deadline share of that time, if they also gain
// audio on playback; otherwise the playback cannot be kept going by chunks
// that come in time, and the shortest chunk that gains on it is taken. A
// stream slower than real time cannot avoid running dry: it takes the
// longest chunks, which waste the least work on context and make the fewest
// gaps.
int64_t next_chunk_frames(const StreamSpeed& speed, double buffered_seconds, int64_t longest);

// Frames of the first chunk, from `shortest` to `longest`: the fewest after
// which next_chunk_frames finds chunks that come in time and gain on playback.
int64_t first_chunk_frames(const StreamSpeed& speed, int64_t shortest, int64_t longest);
