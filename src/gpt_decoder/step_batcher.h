// The process-wide batcher of generation steps: generations of different
// threads, after their prompt passes, hand their remaining steps to one step
// thread, which advances up to `max_batch_rows()` of them together in one
// batched step per code. Each generation keeps its own cache, sampling
// settings, generator and stop; its codes do not depend on the others.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "gpt_decoder/gpt_decoder.h"

namespace kelm_batch {

// Rows of a batched step at most; 1 turns batching off (each generation runs
// its own steps on its own thread).
constexpr int DEFAULT_MAX_BATCH_ROWS = 16;
constexpr int MAX_BATCH_ROWS_LIMIT = 256;

int max_batch_rows();
void set_max_batch_rows(int rows);

// Rows of the step running now or last, 0 when no generation is handed over.
int running_batch_rows();

// What the step thread reports to a generation's own thread after each step:
// the step's index (1 for the first code after the prompt's), and the code
// with the latent frame it was sampled from, or AUDIO_STOP.
struct StepResult {
  int step;
  int code;
  at::Tensor frame;
};

// Called on the generation's own thread for each step in order; false when
// generation ends here (the stop code, or the observer says so).
using StepConsumer = std::function<bool(const StepResult&)>;

// How a handed-over generation ended.
enum class SequenceEnd { kConsumerStopped, kStopCode, kBudget, kCancelled };

// A generation whose prompt pass and first code are done: its cache, its
// settings, and its codes so far (the repetition penalty's history).
struct SequenceStart {
  GPTDecoderImpl* decoder;
  KVCache* cache;
  const SamplingSettings* settings;
  std::vector<int> codes;
};

// Runs steps 1 .. max_tokens - 1 of the generation in the step thread's
// batches, handing each step's result to `consume` on the calling thread;
// returns when the generation has ended. Throws what a step threw.
SequenceEnd run_batched(SequenceStart start, const StepConsumer& consume);

// Leaves the handed-over generation that reports to `progress` out of the
// batches from construction to destruction, so that its consumer's own heavy
// stage does not share the cores with its steps.
class HeldSteps {
 public:
  explicit HeldSteps(GenerationProgress& progress);
  ~HeldSteps();
  HeldSteps(const HeldSteps&) = delete;
  HeldSteps& operator=(const HeldSteps&) = delete;

 private:
  GenerationProgress& progress_;
};

}  // namespace kelm_batch
