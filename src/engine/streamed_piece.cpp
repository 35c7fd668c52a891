#include "engine/streamed_piece.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/pipeline_stages.h"
#include "engine/vocoder_turn.h"

namespace {

using Clock = std::chrono::steady_clock;

// The latent frames of the last codes of a piece are not kept, so a frame
// reaches the vocoder once this many codes follow it.
constexpr size_t CODES_WITHOUT_FRAME = 3;

// The vocoder's seconds per frame in the latest pass of any stream, so that a
// piece can plan its first chunk before its own first pass; 0: none yet.
std::atomic<double> latest_vocoder_frame_seconds{0.0};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void PlaybackClock::delivered(size_t samples) {
  if (!start_) start_ = Clock::now();
  samples_ += samples;
}

double PlaybackClock::buffered_seconds() const {
  if (!start_) return 0;
  return static_cast<double>(samples_) / OUTPUT_RATE - seconds_between(*start_, Clock::now());
}

StreamedPiece::StreamedPiece(KELMModel& model, const Voice& voice, float rate,
                             ChunkPolicy policy, const ChunkSink& sink, PlaybackClock& clock)
    : vocoder_(*model.hifi_decoder, voice.speaker, HIFI_FRAMES_PER_LATENT / rate,
               policy.first_frames),
      frames_per_code_(HIFI_FRAMES_PER_LATENT / rate),
      policy_(policy),
      sink_(sink),
      clock_(clock),
      fixed_chunk_frames_(static_cast<double>(policy.first_frames)) {}

bool StreamedPiece::take_frame(const at::Tensor& frame) {
  if (codes_++ == 0) first_code_ = Clock::now();
  pending_.push_back(frame);
  if (pending_.size() <= CODES_WITHOUT_FRAME) return true;
  const std::optional<StreamSpeed> measured = speed();
  if (policy_.follow_speed && delivered_ == 0 && measured) {
    vocoder_.set_chunk_frames(
        first_chunk_frames(*measured, policy_.first_frames, LONGEST_CHUNK_FRAMES));
  }
  vocoder_.append(pending_.front());
  pending_.pop_front();
  // Only a complete chunk takes a turn on the cores: a turn for every code
  // made the step thread hand its workers over and start them again each step.
  if (!vocoder_.chunk_complete()) return true;
  const at::Tensor audio = timed_pass([&] { return vocoder_.take_chunk(); });
  if (!deliver(audio)) return false;
  if (audio.defined() && audio.numel() > 0) vocoder_.set_chunk_frames(next_chunk());
  return true;
}

int64_t StreamedPiece::next_chunk() {
  if (policy_.follow_speed)
    return next_chunk_frames(*speed(), clock_.buffered_seconds(), LONGEST_CHUNK_FRAMES);
  fixed_chunk_frames_ = std::min(fixed_chunk_frames_ * policy_.growth,
                                 static_cast<double>(LONGEST_CHUNK_FRAMES));
  return std::llround(fixed_chunk_frames_);
}

bool StreamedPiece::finish() { return deliver(timed_pass([&] { return vocoder_.finish(); })); }

at::Tensor StreamedPiece::timed_pass(const std::function<at::Tensor()>& pass) {
  const Clock::time_point start = Clock::now();
  at::Tensor audio = vocoded(pass);
  if (audio.defined() && audio.numel() > 0) {
    const double seconds = seconds_between(start, Clock::now());
    vocoder_seconds_ += seconds;
    vocoded_frames_ += vocoder_.last_pass_frames();
    latest_vocoder_frame_seconds = seconds / static_cast<double>(vocoder_.last_pass_frames());
  }
  return audio;
}

bool StreamedPiece::deliver(const at::Tensor& audio) {
  if (!audio.defined() || audio.numel() == 0) return true;
  const at::Tensor samples = audio.contiguous();
  const auto count = static_cast<size_t>(samples.numel());
  delivered_ += count;
  clock_.delivered(count);
  return sink_(samples.data_ptr<float>(), count);
}

// The decoder's time is the time since the first code without the vocoder
// passes, over the frames of the codes that followed; the vocoder's is this
// piece's own once it ran, else that of the latest pass of any stream.
std::optional<StreamSpeed> StreamedPiece::speed() const {
  const double vocoder = vocoded_frames_ > 0
                             ? vocoder_seconds_ / static_cast<double>(vocoded_frames_)
                             : latest_vocoder_frame_seconds.load();
  if (codes_ < 2 || vocoder <= 0) return std::nullopt;
  const double decoding = seconds_between(first_code_, Clock::now()) - vocoder_seconds_;
  const double frames = frames_per_code_ * static_cast<double>(codes_ - 1);
  return StreamSpeed{decoding / frames, vocoder, frames_per_code_, STREAM_CONTEXT_FRAMES};
}
