// Benchmark of the batched decoder step: aggregate codes per second of one
// batched step over B sequences against B single steps, for each batch size
// and thread setting, with each sequence's cache filled by a prompt pass.
//
// usage: kelm-batch-bench [--model PATH] [--vocab PATH] [--threads default,2]
//                         [--batches 1,2,4,8,16] [--steps N]
// The model and vocabulary default to $KELM_TEST_MODEL and $KELM_TEST_VOCAB.
#include <torch/torch.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/model.h"
#include "gpt_decoder/batched_step.h"
#include "kelm.h"
#include "kelm_engine.h"

using namespace kelm_bench;

namespace {

constexpr int64_t WIDTH = 1024;
constexpr int64_t PROMPT_TEXT_TOKENS = 20;
constexpr int DEFAULT_STEPS = 8;

struct Options {
  std::string model, vocab;
  std::vector<std::string> settings = {"default", "2"};
  std::vector<int> batches = {1, 2, 4, 8, 16};
  int steps = DEFAULT_STEPS;
};

Options parse_options(int argc, char** argv) {
  Options o;
  o.model = env_or_empty("KELM_TEST_MODEL");
  o.vocab = env_or_empty("KELM_TEST_VOCAB");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--model") {
      o.model = value;
    } else if (arg == "--vocab") {
      o.vocab = value;
    } else if (arg == "--threads") {
      o.settings = split_list(value);
    } else if (arg == "--batches") {
      o.batches.clear();
      for (const std::string& b : split_list(value)) o.batches.push_back(std::atoi(b.c_str()));
    } else if (arg == "--steps") {
      o.steps = std::max(2, std::atoi(value.c_str()));
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (o.model.empty() || o.vocab.empty()) {
    throw std::invalid_argument("give --model and --vocab (or KELM_TEST_MODEL / KELM_TEST_VOCAB)");
  }
  return o;
}

// Caches of `count` sequences after a prompt pass each.
std::vector<KVCache> prompted_caches(GPTDecoderImpl& decoder, int count, int steps) {
  std::vector<KVCache> caches(static_cast<size_t>(count));
  for (KVCache& cache : caches) {
    const at::Tensor prompt = decoder.prompt(
        at::randn({1, WIDTH, 32}), at::randint(1, 6681, {1, PROMPT_TEXT_TOKENS}, at::kLong));
    cache.reserved_positions = prompt.size(1) + 2 * steps + 1;
    decoder.run_transformer(prompt, &cache);
  }
  return caches;
}

// Seconds per step of `rows` sequences: one batched step, or one single step each.
double seconds_per_step(GPTDecoderImpl& decoder, std::vector<KVCache>& caches, int steps,
                        bool batched) {
  const at::Tensor x = at::randn({1, 1, WIDTH});
  std::vector<StepRow> rows;
  for (KVCache& cache : caches) rows.push_back({x, &cache});
  const auto start = Clock::now();
  for (int s = 0; s < steps; ++s) {
    if (batched) {
      if (!fused_batched_step(decoder, rows)) throw std::runtime_error("batched step refused");
    } else {
      for (KVCache& cache : caches) {
        if (!fused_single_step(decoder, x, cache)) throw std::runtime_error("step refused");
      }
    }
  }
  return seconds_since(start) / steps;
}

void run_setting(const std::string& setting, const Options& o) {
  const std::string threads = apply_setting(setting, 0);
  GPTDecoderImpl& decoder = *kelm_current_model()->gpt_decoder;
  std::printf("\n## %s threads\n\n", threads.c_str());
  std::printf("| B | B single steps (ms) | codes/s | batched step (ms) | codes/s | batched "
              "÷ B = 1 single |\n|---|---|---|---|---|---|\n");
  double single_rate = 0;
  for (const int b : o.batches) {
    std::vector<KVCache> caches = prompted_caches(decoder, b, o.steps);
    seconds_per_step(decoder, caches, 1, true);  // first touch of the weights
    const double single = seconds_per_step(decoder, caches, o.steps, false);
    const double batched = seconds_per_step(decoder, caches, o.steps, true);
    if (b == o.batches.front()) single_rate = o.batches.front() / single;
    std::printf("| %d | %.1f | %.1f | %.1f | %.1f | %.2f |\n", b, 1e3 * single, b / single,
                1e3 * batched, b / batched, b / batched / single_rate);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse_options(argc, argv);
    kelm_set_log_sink([](int, const char*, void*) {}, nullptr);
    if (kelm_load(o.model.c_str(), o.vocab.c_str()) != 0) {
      throw std::runtime_error(std::string("kelm_load failed: ") + kelm_get_last_error());
    }
    torch::NoGradGuard no_grad;
    std::printf("# Batched decoder step: %s, %d steps per figure (after a prompt of %ld text "
                "tokens)\n",
                o.model.c_str(), o.steps, static_cast<long>(PROMPT_TEXT_TOKENS));
    for (const std::string& setting : o.settings) run_setting(setting, o);
    kelm_unload();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelm-batch-bench: %s\n", error.what());
    return 1;
  }
}
