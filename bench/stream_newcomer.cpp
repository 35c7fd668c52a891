/*
 * Measures how a new request disturbs work that is already running. Threads run either full
 * streams or bare code generations and report progress to a StartGate, while the calling thread
 * waits on that gate and then prepares the newcomer itself. Each worker records its times in its
 * own slot, and the slots are read after the join. Streams are judged by whether chunks arrive in
 * time for playback, generations by the pauses between their codes. The table printer repeats this
 * for each requested number of running workers.
 */
#include "stream_newcomer.h"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "engine/pipeline_stages.h"
#include "engine/request.h"

namespace kelm_bench {

namespace {

// Chunks every running stream delivers before the newcomer starts.
constexpr int CHUNKS_BEFORE_NEWCOMER = 2;
// Codes every running generation makes before the newcomer starts.
constexpr size_t CODES_BEFORE_NEWCOMER = 20;
// Playback may start this much late before a chunk counts as an underrun.
constexpr double LATE_TOLERANCE_SECONDS = 1e-3;

// Arrival of each chunk of one stream and the audio before it.
struct ChunkTimes {
  std::vector<double> arrival;        // seconds since the stream started
  std::vector<double> audio_before;   // seconds of audio delivered before the chunk
};

// Counts the chunks (or codes) delivered and the streams finished; wakes the newcomer.
class StartGate {
 public:
  StartGate(int chunks_needed, int streams) : needed_(chunks_needed), streams_(streams) {}
  void arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    changed_.notify_all();
  }
  void stream_finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    changed_.notify_all();
  }
  // False when the streams ended before enough chunks came.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested under the lock, so arrivals before the wait are not missed. The
    // second condition keeps the newcomer from waiting forever when short streams end early.
    changed_.wait(lock, [&] { return delivered_ >= needed_ || finished_ == streams_; });
    // Tested again because both conditions can hold at once: streams that have finished but
    // delivered enough still let the newcomer start.
    return delivered_ >= needed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int needed_;
  const int streams_;
  int delivered_ = 0;
  int finished_ = 0;
};

SpeakOptions seeded(const SpeakOptions& base, uint64_t seed) {
  SpeakOptions options = base;
  options.seed = seed;
  return options;
}

// Streams one request, recording when each chunk arrives; at most
// CHUNKS_BEFORE_NEWCOMER chunks of it open the gate.
ChunkTimes stream_timed(KELMModel& model, const Voice& voice, const std::string& text,
                        const SpeakOptions& options, StartGate& gate) {
  ChunkTimes times;
  // Taken inside the stream's own thread, so arrivals of different streams have different zero
  // points. The underrun check compares times within one stream, where this does not matter.
  const Clock::time_point start = Clock::now();
  double audio = 0;
  speak_streamed(model, voice, text, options, [&](const float*, size_t count) {
    times.arrival.push_back(seconds_since(start));
    // Stored before this chunk's length is added: chunks of 1 s each give 0, 1 and 2.
    times.audio_before.push_back(audio);
    audio += static_cast<double>(count) / OUTPUT_RATE;
    // The cap stops a fast stream from opening the gate for slow ones. With 3 streams the gate
    // needs 6 arrivals and each can give 2, so each must deliver its share.
    if (times.arrival.size() <= CHUNKS_BEFORE_NEWCOMER) gate.arrived();
    return true;
  });
  return times;
}

void add_underruns(const ChunkTimes& times, NewcomerRun& run) {
  if (times.arrival.empty()) return;
  for (size_t i = 0; i < times.arrival.size(); ++i) {
    // Playback starts with the first chunk, and a chunk is due when the audio before it has
    // played. With a first arrival at 0.5 s and 2 s of audio before a chunk, it is due at 2.5 s;
    // arriving at 2.6 s gives a margin of -0.1 and an underrun. A late chunk does not move the due
    // times of those after it.
    const double needed = times.arrival[0] + times.audio_before[i];
    const double margin = needed - times.arrival[i];
    if (margin < -LATE_TOLERANCE_SECONDS) ++run.underruns;
    // The first chunk's margin is 0 by definition, so a stream with audio brings the least margin
    // to 0 or below.
    run.least_margin_seconds = std::min(run.least_margin_seconds, margin);
  }
}

// When the newcomer began and gave its first audio, seconds since `start`.
struct NewcomerTimes {
  double begun = 0, voice_done = 0, first_audio = 0;
};

// A request with its voice from `wav` (on the calling thread), stopped at its first chunk.
NewcomerTimes prepare_newcomer(KELMModel& model, const std::string& wav, const std::string& text,
                               const SpeakOptions& options, Clock::time_point start) {
  NewcomerTimes times;
  times.begun = seconds_since(start);
  const Voice own = voice_from_wav(model, wav, ReferenceMessages::DETAILED);
  times.voice_done = seconds_since(start);
  speak_streamed(model, own, text, options, [&](const float*, size_t) {
    times.first_audio = seconds_since(start);
    // Returning false ends the request at its first chunk, so first_audio is set from that chunk
    // and the newcomer adds no further load.
    return false;
  });
  return times;
}

// The running generation's code times, seconds since `start`; the first
// CODES_BEFORE_NEWCOMER codes open the gate.
std::vector<double> timed_codes(KELMModel& model, const Voice& voice, const at::Tensor& tokens,
                                int budget, uint64_t seed, StartGate& gate,
                                Clock::time_point start) {
  // Each generation owns a generator built from its seed, so concurrent threads do not draw from
  // one shared random state.
  SamplingSettings settings{TEMPERATURE, TOP_K, TOP_P, REPETITION_PENALTY, budget,
                            at::make_generator<at::CPUGeneratorImpl>(seed)};
  settings.batched = true;
  std::vector<double> times;
  model.gpt_decoder->generate_with_latents(voice.conditioning, tokens, settings,
                                           [&](int, const at::Tensor&) {
                                             times.push_back(seconds_since(start));
                                             // The same cap as for chunks: one generation can add
                                             // at most 20 arrivals to the gate's count.
                                             if (times.size() <= CODES_BEFORE_NEWCOMER) gate.arrived();
                                             return true;
                                           });
  return times;
}

}  // namespace

NewcomerRun run_beside_newcomer(KELMModel& model, const Voice& voice, const std::string& wav,
                                const std::string& text, const SpeakOptions& base, int running,
                                bool with_newcomer) {
  const int threads = at::get_num_threads();
  StartGate gate(running * CHUNKS_BEFORE_NEWCOMER, running);
  // Sized before the threads start and not resized, so each thread can write its own element
  // without a lock.
  std::vector<ChunkTimes> times(static_cast<size_t>(running));
  NewcomerRun run;
  // Starts at infinity so that the first margin replaces it; it stays infinite if no stream
  // delivers a chunk.
  run.least_margin_seconds = std::numeric_limits<double>::infinity();
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> streams;
  for (int i = 0; i < running; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    streams.emplace_back([&, i] {
      // With LibTorch's OpenMP backend the thread count belongs to the calling thread, so a new
      // thread has to be given the caller's setting.
      at::set_num_threads(threads);
      times[static_cast<size_t>(i)] =
          stream_timed(model, voice, text, seeded(base, static_cast<uint64_t>(i + 1)), gate);
      // Comes after the stream has returned, so the gate counts it as finished once it can deliver
      // nothing more.
      gate.stream_finished();
    });
  }
  if (with_newcomer && gate.wait()) {
    // Runs on the calling thread beside the streams. Its seed follows theirs: with 4 running they
    // use 1 to 4 and it uses 5.
    const NewcomerTimes t = prepare_newcomer(
        model, wav, text, seeded(base, static_cast<uint64_t>(running + 1)), start);
    run.newcomer_voice_seconds = t.voice_done - t.begun;
    run.newcomer_first_audio_seconds = t.first_audio - t.begun;
  }
  // The join must come before `times` is read, as the threads write to it until they end.
  for (std::thread& t : streams) t.join();
  run.wall_seconds = seconds_since(start);
  for (const ChunkTimes& t : times) add_underruns(t, run);
  return run;
}

StepGaps step_gaps_beside_newcomer(KELMModel& model, const Voice& voice, const std::string& wav,
                                   const std::string& text, const SpeakOptions& base,
                                   int running) {
  const int threads = at::get_num_threads();
  // Tokens and budget are worked out once, before the clock starts, and shared by the generations.
  const at::Tensor tokens = text_tokens(model, text, base.language);
  const int budget = code_budget(base.speed);
  StartGate gate(running * static_cast<int>(CODES_BEFORE_NEWCOMER), running);
  std::vector<std::vector<double>> times(static_cast<size_t>(running));
  // One start for generations and newcomer alike, so their times can be compared directly below.
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> generations;
  for (int i = 0; i < running; ++i) {
    generations.emplace_back([&, i] {
      at::set_num_threads(threads);
      times[static_cast<size_t>(i)] =
          timed_codes(model, voice, tokens, budget, static_cast<uint64_t>(i + 1), gate, start);
      gate.stream_finished();
    });
  }
  // Stays at zero if the gate reports too few codes; the newcomer's figures are then 0.
  NewcomerTimes t;
  if (gate.wait()) {
    t = prepare_newcomer(model, wav, text, seeded(base, static_cast<uint64_t>(running + 1)),
                         start);
  }
  for (std::thread& g : generations) g.join();
  StepGaps gaps;
  gaps.newcomer_voice_seconds = t.voice_done - t.begun;
  gaps.newcomer_first_audio_seconds = t.first_audio - t.begun;
  std::vector<double> before;
  for (const std::vector<double>& codes : times) {
    for (size_t k = 1; k < codes.size(); ++k) {
      const double gap = codes[k] - codes[k - 1];
      // A gap counts as undisturbed when it ended by the time the newcomer began.
      if (codes[k] <= t.begun) before.push_back(gap);
      // Pauses that overlap the newcomer's preparation.
      if (codes[k] > t.begun && codes[k - 1] < t.first_audio &&
          gap > gaps.longest_while_preparing_seconds) {
        gaps.longest_while_preparing_seconds = gap;
        gaps.longest_began_seconds = codes[k - 1] - t.begun;
      }
    }
  }
  gaps.median_before_seconds = before.empty() ? 0 : median(before);
  return gaps;
}

namespace {

void print_stream_table(KELMModel& model, const Voice& voice, const std::string& wav,
                        const std::string& text, const SpeakOptions& base,
                        const std::vector<int>& running) {
  std::printf(
      "\n| running streams | newcomer | underruns of the running | least lead of a chunk (s) | "
      "newcomer's voice (s) | newcomer's first audio (s) | wall (s) |\n"
      "|---|---|---|---|---|---|---|\n");
  for (const int n : running) {
    // The run without a newcomer comes first as the baseline, with the same stream count and
    // seeds.
    for (const bool newcomer : {false, true}) {
      const NewcomerRun r = run_beside_newcomer(model, voice, wav, text, base, n, newcomer);
      if (newcomer) {
        std::printf("| %d | from a WAV | %d | %.3f | %.3f | %.3f | %.1f |\n", n, r.underruns,
                    r.least_margin_seconds, r.newcomer_voice_seconds,
                    r.newcomer_first_audio_seconds, r.wall_seconds);
      } else {
        std::printf("| %d | none | %d | %.3f | | | %.1f |\n", n, r.underruns,
                    r.least_margin_seconds, r.wall_seconds);
      }
      // Flushed row by row so that finished results show while the next long run is going.
      std::fflush(stdout);
    }
  }
}

}  // namespace

void print_newcomer_table(KELMModel& model, const Voice& voice, const std::string& wav,
                          const std::string& text, const SpeakOptions& base,
                          const std::vector<int>& running, bool with_streams) {
  if (with_streams) print_stream_table(model, voice, wav, text, base, running);
  std::printf(
      "\n| running generations | step before the newcomer, median (ms) | longest pause between "
      "their codes while it is prepared (ms) | it began (s after the newcomer) | newcomer's voice "
      "(s) | newcomer's first audio (s) |\n|---|---|---|---|---|---|\n");
  for (const int n : running) {
    const StepGaps g = step_gaps_beside_newcomer(model, voice, wav, text, base, n);
    // The two pauses are scaled to milliseconds; the other times stay in seconds, as the header
    // row says.
    std::printf("| %d | %.1f | %.1f | %.3f | %.3f | %.3f |\n", n, 1e3 * g.median_before_seconds,
                1e3 * g.longest_while_preparing_seconds, g.longest_began_seconds,
                g.newcomer_voice_seconds, g.newcomer_first_audio_seconds);
    std::fflush(stdout);
  }
}

}  // namespace kelm_bench
