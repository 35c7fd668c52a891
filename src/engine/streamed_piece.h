// A streamed piece of a request: its latent frames go to the vocoder while
// they are generated, and the chunks to the request's sink, each cut from the
// measured speed so that playback does not run dry.
#pragma once

#include <ATen/ATen.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

#include "engine/model.h"
#include "engine/voice.h"
#include "gpt_decoder/generation_progress.h"
#include "hifigan/chunk_schedule.h"
#include "hifigan/streaming_vocoder.h"

// Receives each chunk of a streamed request; returns false to cancel.
using ChunkSink = std::function<bool(const float* samples, size_t count)>;

// Where playback of a streamed request stands: it starts when the first audio
// (chunk or pause) is delivered and plays every delivered sample in real time.
class PlaybackClock {
 public:
  void delivered(size_t samples);
  // Delivered audio not played yet at this moment (negative: playback waits).
  double buffered_seconds() const;

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
  size_t samples_ = 0;
};

// How a stream cuts its chunks: from the measured speed, the first of at
// least `first_frames`; or, not following the speed, a fixed cut: the first
// of `first_frames`, each next one `growth` times the previous, up to the
// longest chunk.
struct ChunkPolicy {
  int64_t first_frames = MIN_CHUNK_FRAMES;
  bool follow_speed = true;
  double growth = 1.0;
};

// The cut of a seeded request: fixed, so that its samples are the same in
// every run whatever the machine's speed or the requests beside it (where
// the chunks are cut changes the samples within float rounding). Chunks
// growing by half keep ahead of playback when the stream makes audio at least
// 1.5 times as fast as it plays (doubling chunks, which need twice, ran dry
// up to 0.4 s at 3 and 4 threads where these did not or by 0.08 s at most).
constexpr ChunkPolicy SEEDED_CHUNKS{24, false, 1.5};

class StreamedPiece {
 public:
  static constexpr size_t CODE_SPACINGS_KEPT = 16;

  StreamedPiece(KELMModel& model, const Voice& voice, float rate, ChunkPolicy policy,
                const ChunkSink& sink, PlaybackClock& clock);

  // Takes the latent frame of the latest code; false when the sink cancelled.
  bool take_frame(const at::Tensor& frame);
  // No more frames: delivers the rest; false when the sink cancelled.
  bool finish();

  size_t delivered() const { return delivered_; }
  // Told of each code as the decoder makes it (SamplingSettings::progress).
  GenerationProgress* progress() { return &progress_; }

 private:
  // Adds the spacing of the codes made since the last look.
  void note_code_spacing();
  at::Tensor timed_pass(const std::function<at::Tensor()>& pass);
  bool holds_first_pass() const;
  bool deliver(const at::Tensor& audio);
  // Until the first chunk is delivered: its length from the speed so far.
  void plan_first_chunk();
  // Frames of the chunk after the one just delivered.
  int64_t next_chunk();
  // Null until both the decoder and (in any stream) the vocoder were timed.
  std::optional<StreamSpeed> speed() const;

  StreamingVocoder vocoder_;
  double frames_per_code_;
  ChunkPolicy policy_;
  const ChunkSink& sink_;
  PlaybackClock& clock_;
  std::deque<at::Tensor> pending_;
  size_t delivered_ = 0;
  int codes_ = 0;  // taken
  GenerationProgress progress_;
  GenerationProgress::Made last_made_;
  LatestMedian code_seconds_{CODE_SPACINGS_KEPT};
  double fixed_chunk_frames_;
  // When the chunk being made was planned, and how long it was predicted to take.
  std::chrono::steady_clock::time_point planned_at_;
  double planned_arrival_seconds_ = 0;
};

// Runs the vocoder passes of the widths a stream makes while little of its
// audio is buffered, once to prepare the convolutions' kernels for each width
// (about 0.1 s per width the first time in a process, at 7 threads) and once
// to time them. The first streams of the process then neither wait for that
// preparation nor plan their chunks from it: before, the first stream of a
// process ran dry after its first chunk.
void prepare_streaming(KELMModel& model);
