#include "gpt_decoder/step_batcher.h"

#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "gpt_decoder/batched_step.h"
#include "gpt_decoder/compute_turns.h"
#include "gpt_decoder/gpt_constants.h"

namespace kelm_batch {

namespace {

std::atomic<int> g_max_rows{DEFAULT_MAX_BATCH_ROWS};
std::atomic<int> g_running_rows{0};

// A handed-over generation. The step thread owns `codes` and `next_step`
// while the sequence is active; the other fields are guarded by the
// batcher's mutex.
struct Sequence {
  Sequence(SequenceStart begun, int owner_threads)
      : start(std::move(begun)), threads(owner_threads) {}

  SequenceStart start;
  int threads;                     // the owner's thread count, which its steps use
  int next_step = 1;
  std::deque<StepResult> results;  // done, not yet consumed
  SequenceEnd end = SequenceEnd::kBudget;
  bool leaving = false;            // the consumer stopped: no more steps
  bool released = false;           // the step thread no longer touches it
  std::exception_ptr error;

  bool cancelled() const {
    const std::atomic<bool>* flag = start.settings->cancel;
    return flag != nullptr && flag->load(std::memory_order_relaxed);
  }
  bool held() const {
    const GenerationProgress* progress = start.settings->progress;
    return progress != nullptr && progress->held();
  }
  // Whether the step thread has something to do for it: a step or its release.
  bool wants_steps() const { return leaving || cancelled() || !held(); }
};

// One step of the batch's sequences, without the batcher's lock: the inputs
// of each row's last code, the batched layers, then each row's own sampling.
// Returns which rows ended with this step.
std::vector<bool> step_rows(const std::vector<Sequence*>& batch,
                            std::vector<StepResult>& results) {
  GPTDecoderImpl& decoder = *batch.front()->start.decoder;
  std::vector<StepRow> rows;
  for (Sequence* s : batch) {
    rows.push_back({decoder.embed_audio_code(s->start.codes.back(), s->next_step), s->start.cache});
  }
  const std::optional<std::vector<at::Tensor>> outputs = fused_batched_step(decoder, rows);
  if (!outputs) throw std::runtime_error("The batched decoder step refused its inputs");
  std::vector<bool> ended;
  for (size_t b = 0; b < batch.size(); ++b) {
    Sequence& s = *batch[b];
    const SamplingSettings& settings = *s.start.settings;
    const at::Tensor frame = decoder.latent_frame(decoder.gpt_ln_f((*outputs)[b]));
    const int code =
        decoder.sample_token(decoder.code_scores(frame), settings.temperature, settings.top_k,
                             settings.top_p, settings.repetition_penalty, s.start.codes,
                             settings.generator);
    results.push_back({s.next_step, code, frame});
    if (code == kelm_gpt::AUDIO_STOP) {
      s.end = SequenceEnd::kStopCode;
      ended.push_back(true);
      continue;
    }
    s.start.codes.push_back(code);
    ++s.next_step;
    ended.push_back(s.next_step >= settings.max_tokens);
  }
  return ended;
}

class StepBatcher {
 public:
  static StepBatcher& instance() {
    // Never destroyed: the step thread may still wait on it at exit.
    static StepBatcher* batcher = new StepBatcher;
    return *batcher;
  }

  SequenceEnd run(SequenceStart start, const StepConsumer& consume) {
    Sequence s(std::move(start), at::get_num_threads());
    std::unique_lock<std::mutex> lock(mutex_);
    join(&s);
    while (true) {
      if (s.results.empty() && !s.released) release_idle_team_unlocked(lock);
      results_ready_.wait(lock, [&] { return !s.results.empty() || s.released; });
      if (s.results.empty()) break;
      if (s.cancelled()) {
        leave(&s, lock);
        return SequenceEnd::kCancelled;
      }
      const StepResult result = std::move(s.results.front());
      s.results.pop_front();
      lock.unlock();
      bool going = false;
      try {
        going = consume(result);
      } catch (...) {
        // The sequence lives on this thread's stack: the step thread must let go first.
        lock.lock();
        leave(&s, lock);
        throw;
      }
      lock.lock();
      if (!going) {
        leave(&s, lock);
        return SequenceEnd::kConsumerStopped;
      }
    }
    if (s.error) std::rethrow_exception(s.error);
    return s.end;
  }

  // Under the batcher's lock, so that the step thread, waiting for a sequence
  // that wants steps, cannot miss the end of a hold.
  void set_held(GenerationProgress& progress, bool held) {
    const std::lock_guard<std::mutex> lock(mutex_);
    progress.set_held(held);
    if (!held) wake_steps_.notify_one();
  }

 private:
  void join(Sequence* s) {
    active_.push_back(s);
    if (!thread_.joinable()) thread_ = std::thread([this] { step_loop(); });
    wake_steps_.notify_one();
  }

  void leave(Sequence* s, std::unique_lock<std::mutex>& lock) {
    s->leaving = true;
    wake_steps_.notify_one();
    results_ready_.wait(lock, [&] { return s->released; });
  }

  void release(Sequence* s) {
    s->released = true;
    active_.erase(std::find(active_.begin(), active_.end(), s));
    if (active_.empty()) g_running_rows.store(0);
  }

  // Under the lock: releases the sequences that leave or are cancelled, then
  // takes the first sequences not held (in joining order) of the first one's
  // decoder.
  std::vector<Sequence*> next_batch() {
    for (Sequence* s : std::vector<Sequence*>(active_)) {
      if (s->cancelled()) s->end = SequenceEnd::kCancelled;
      if (s->leaving || s->cancelled()) release(s);
    }
    std::vector<Sequence*> batch;
    const auto limit = static_cast<size_t>(max_batch_rows());
    for (Sequence* s : active_) {
      if (batch.size() == limit) break;
      if (s->held()) continue;
      if (batch.empty() || s->start.decoder == batch.front()->start.decoder) batch.push_back(s);
    }
    return batch;
  }

  bool any_wants_steps() const {
    return std::any_of(active_.begin(), active_.end(),
                       [](const Sequence* s) { return s->wants_steps(); });
  }

  // Lets the calling thread's idle OpenMP workers go, without the batcher's
  // lock: a request thread's before it waits for its results, and the step
  // thread's while no sequence runs. Between steps the step thread keeps its
  // workers while every waiting stage finds a slot beside them; kept while no
  // sequence runs, they would hold a slot that the next request's prompt pass
  // and vocoder windows need (with one slot, docked beside those they brought
  // libgomp's threads past the cores, where every barrier sleeps: a first
  // vocoder window took 3 x as long on 7 cores at 7 threads).
  static void release_idle_team_unlocked(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    release_idle_team();
    lock.lock();
  }

  void step_loop() {
    torch::NoGradGuard no_grad;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (!any_wants_steps()) release_idle_team_unlocked(lock);
      wake_steps_.wait(lock, [&] { return any_wants_steps(); });
      const std::vector<Sequence*> batch = next_batch();
      results_ready_.notify_all();
      if (batch.empty()) continue;
      g_running_rows.store(static_cast<int>(batch.size()));
      lock.unlock();
      omp_set_num_threads(batch.front()->threads);
      std::vector<StepResult> results;
      std::vector<bool> ended(batch.size(), true);
      std::exception_ptr error;
      try {
        const ComputeTurn turn(true, TeamAfterTurn::kKeepWhileRoom);
        ended = step_rows(batch, results);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      for (size_t b = 0; b < batch.size(); ++b) {
        if (error) batch[b]->error = error;
        if (b < results.size()) {
          batch[b]->results.push_back(std::move(results[b]));
          if (GenerationProgress* progress = batch[b]->start.settings->progress)
            progress->made_code();
        }
        if (error || ended[b]) release(batch[b]);
      }
      results_ready_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_steps_;
  std::condition_variable results_ready_;
  std::vector<Sequence*> active_;  // joined and not released, in joining order
  std::thread thread_;
};

}  // namespace

int max_batch_rows() { return g_max_rows.load(); }

void set_max_batch_rows(int rows) { g_max_rows.store(rows); }

int running_batch_rows() { return g_running_rows.load(); }

SequenceEnd run_batched(SequenceStart start, const StepConsumer& consume) {
  return StepBatcher::instance().run(std::move(start), consume);
}

HeldSteps::HeldSteps(GenerationProgress& progress) : progress_(progress) {
  StepBatcher::instance().set_held(progress_, true);
}

HeldSteps::~HeldSteps() { StepBatcher::instance().set_held(progress_, false); }

}  // namespace kelm_batch
