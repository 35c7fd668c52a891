#include "engine/streamed_piece.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include "engine/pipeline_stages.h"
#include "engine/vocoder_turn.h"
#include "gpt_decoder/step_batcher.h"

namespace {

using Clock = std::chrono::steady_clock;

// The latent frames of the last codes of a piece are not kept, so a frame
// reaches the vocoder once this many codes follow it.
constexpr size_t CODES_WITHOUT_FRAME = 3;

// The cost of vocoder passes and the errors of predicted arrivals, from the
// latest chunks of any stream run at the same number of threads, so that a
// piece can plan its first chunk before its own first pass.
class StreamMeasures {
 public:
  void add_pass(int threads, int64_t frames, double seconds) {
    const std::lock_guard<std::mutex> lock(mutex_);
    by_threads_[threads].passes.add(frames, seconds);
  }
  void add_arrival(int threads, double predicted_seconds, double actual_seconds) {
    const std::lock_guard<std::mutex> lock(mutex_);
    by_threads_[threads].arrivals.add(predicted_seconds, actual_seconds);
  }
  void add_overlap(int threads, double share) {
    const std::lock_guard<std::mutex> lock(mutex_);
    by_threads_[threads].overlaps.add(share);
  }
  std::optional<PassCost> cost(int threads) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto measured = by_threads_.find(threads);
    return measured == by_threads_.end() ? std::nullopt : measured->second.passes.cost();
  }
  double deadline_share(int threads) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto measured = by_threads_.find(threads);
    return measured == by_threads_.end() ? CHUNK_DEADLINE_SHARE
                                         : measured->second.arrivals.deadline_share();
  }
  // None measured: the passes are taken to hold up the steps.
  double pass_overlap(int threads) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto measured = by_threads_.find(threads);
    return measured == by_threads_.end() ? 0 : measured->second.overlaps.median().value_or(0);
  }

 private:
  struct Measured {
    PassCostEstimate passes;
    ArrivalErrors arrivals;
    LatestMedian overlaps{OVERLAPS_KEPT};
  };
  static constexpr size_t OVERLAPS_KEPT = 8;
  std::mutex mutex_;
  std::map<int, Measured> by_threads_;
};

StreamMeasures& stream_measures() {
  static StreamMeasures* measures = new StreamMeasures;  // outlives every request's thread
  return *measures;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Widths of the passes of a stream's first chunks: the first (up to 32
// frames and their right reach) and the next ones, until about 86 frames and
// their context.
constexpr std::array<int64_t, 6> EARLY_PASS_WIDTHS = {32, 48, 64, 80, 96, 112};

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

void StreamedPiece::note_code_spacing() {
  const GenerationProgress::Made made = progress_.made();
  if (last_made_.codes > 0 && made.codes > last_made_.codes)
    code_seconds_.add(seconds_between(last_made_.latest, made.latest) /
                      static_cast<double>(made.codes - last_made_.codes));
  last_made_ = made;
}

bool StreamedPiece::take_frame(const at::Tensor& frame) {
  ++codes_;
  note_code_spacing();
  pending_.push_back(frame);
  if (pending_.size() <= CODES_WITHOUT_FRAME) return true;
  if (policy_.follow_speed && delivered_ == 0) plan_first_chunk();
  vocoder_.append(pending_.front());
  pending_.pop_front();
  // Only a complete chunk takes a turn on the cores: a turn for every code
  // made the step thread hand its workers over and start them again each step.
  if (!vocoder_.chunk_complete()) return true;
  const at::Tensor audio = timed_pass([&] { return vocoder_.take_chunk(); });
  if (planned_arrival_seconds_ > 0)
    stream_measures().add_arrival(at::get_num_threads(), planned_arrival_seconds_,
                                  seconds_between(planned_at_, Clock::now()));
  if (!deliver(audio)) return false;
  if (audio.defined() && audio.numel() > 0) vocoder_.set_chunk_frames(next_chunk());
  return true;
}

// Beside the stream's own steps its first pass took about twice as long as
// alone (they share the memory's bandwidth and the caches), so while the
// stream's row is the only one in the batches its steps wait for that pass:
// the first audio comes sooner, and the first chunk is planned without the
// head start they would have made. A fixed cut cannot plan for that (its
// second chunk then came late by up to 0.1 s), and other streams' steps do
// not wait.
bool StreamedPiece::holds_first_pass() const {
  return policy_.follow_speed && delivered_ == 0 && kelm_batch::running_batch_rows() <= 1;
}

// With no pass timed yet, the first chunk is the longest planned: a chunk of
// 8 frames left the next one no time to come.
void StreamedPiece::plan_first_chunk() {
  const int64_t longest = std::max(policy_.first_frames, LONGEST_FIRST_CHUNK_FRAMES);
  std::optional<StreamSpeed> measured = speed();
  if (measured && holds_first_pass()) measured->pass_overlap = 0;
  vocoder_.set_chunk_frames(
      measured ? first_chunk_frames(*measured, policy_.first_frames, longest, LONGEST_CHUNK_FRAMES)
               : longest);
}

// A stream that follows the speed has timed a pass and two codes by now; were
// it not so, it would keep the fixed cut.
int64_t StreamedPiece::next_chunk() {
  const std::optional<StreamSpeed> measured = policy_.follow_speed ? speed() : std::nullopt;
  if (measured) {
    const int64_t frames =
        next_chunk_frames(*measured, clock_.buffered_seconds(), LONGEST_CHUNK_FRAMES);
    planned_arrival_seconds_ = chunk_arrival_seconds(*measured, frames);
    planned_at_ = Clock::now();
    return frames;
  }
  fixed_chunk_frames_ = std::min(fixed_chunk_frames_ * policy_.growth,
                                 static_cast<double>(LONGEST_CHUNK_FRAMES));
  return std::llround(fixed_chunk_frames_);
}

bool StreamedPiece::finish() { return deliver(timed_pass([&] { return vocoder_.finish(); })); }

// Also measures how much of the pass the decoder kept making codes.
at::Tensor StreamedPiece::timed_pass(const std::function<at::Tensor()>& pass) {
  const Clock::time_point start = Clock::now();
  const int made_before = progress_.made().codes;
  const bool held = holds_first_pass();
  std::optional<kelm_batch::HeldSteps> hold;
  if (held) hold.emplace(progress_);
  at::Tensor audio = vocoded(pass);
  hold.reset();
  if (audio.defined() && audio.numel() > 0) {
    const double seconds = seconds_between(start, Clock::now());
    const int threads = at::get_num_threads();
    stream_measures().add_pass(threads, vocoder_.last_pass_frames(), seconds);
    const std::optional<double> code_seconds = code_seconds_.median();
    if (code_seconds && seconds > 0 && !held) {
      const double stepping = (progress_.made().codes - made_before) * *code_seconds;
      stream_measures().add_overlap(threads, std::min(1.0, stepping / seconds));
    }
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

// The decoder's time per frame is that of its latest codes, from when they
// were made; its head start, the codes made that the stream has not taken.
std::optional<StreamSpeed> StreamedPiece::speed() const {
  const int threads = at::get_num_threads();
  const std::optional<PassCost> vocoder = stream_measures().cost(threads);
  const std::optional<double> code_seconds = code_seconds_.median();
  if (!code_seconds || !vocoder) return std::nullopt;
  const double ahead = frames_per_code_ * std::max(0, progress_.made().codes - codes_);
  return StreamSpeed{*code_seconds / frames_per_code_,
                     *vocoder,
                     frames_per_code_,
                     STREAM_CONTEXT_FRAMES,
                     stream_measures().deadline_share(threads),
                     ahead,
                     stream_measures().pass_overlap(threads)};
}

void prepare_streaming(KELMModel& model) {
  torch::NoGradGuard no_grad;
  const at::Tensor speaker = at::zeros({1, kelm_hifi::SPEAKER_CHANNELS, 1});
  const auto pass = [&](int64_t width) {
    const at::Tensor latents = at::zeros({1, kelm_hifi::LATENT_CHANNELS, width});
    vocoded([&] { return model.hifi_decoder->generate(latents, speaker, HeapAfterPass::kKeep); });
  };
  // The first pass lays out the vocoder's weights and grows the heap for the widest.
  pass(EARLY_PASS_WIDTHS.back());
  for (const int64_t width : EARLY_PASS_WIDTHS) {
    const Clock::time_point start = Clock::now();
    pass(width);
    stream_measures().add_pass(at::get_num_threads(), width, seconds_between(start, Clock::now()));
  }
  trim_c_heap();
}
