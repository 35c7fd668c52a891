// Benchmark of the batched decoder step: aggregate codes per second of one
// batched step over B sequences against B single steps, for each batch size
// and thread setting, with each sequence's cache filled by a prompt pass; and
// the vocoder windows of several streams in one generator call (a batch
// dimension) against one call per stream, with whether each row's audio keeps
// its bits; and (part "cache16" only) the codes of a 16-bit key/value cache
// against the float32 one.
//
// usage: kelm-batch-bench [--model PATH] [--vocab PATH] [--threads default,2]
//                         [--batches 1,2,4,8,16] [--steps N] [--streams 2,4,8]
//                         [--parts all|steps|vocoder|cache16] [--seeds 1,2,3]
//                         [--codes 600]
// The model and vocabulary default to $KELM_TEST_MODEL and $KELM_TEST_VOCAB.
#include <torch/torch.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cache_precision.h"
#include "engine/model.h"
#include "gpt_decoder/batched_step.h"
#include "hifigan/hifigan.h"
#include "kelm.h"
#include "kelm_engine.h"

using namespace kelm_bench;

namespace {

constexpr int64_t WIDTH = 1024;
constexpr int64_t PROMPT_TEXT_TOKENS = 20;
constexpr int DEFAULT_STEPS = 8;
constexpr int64_t SPEAKER_CHANNELS = 512;
// A streamed window: the longest chunk with its context at both sides.
constexpr int64_t STREAM_WINDOW_FRAMES = HIFI_WINDOW_FRAMES + 2 * HIFI_WINDOW_CONTEXT_FRAMES;
constexpr int VOCODER_REPEATS = 3;

struct Options {
  std::string model, vocab;
  std::vector<std::string> settings = {"default", "2"};
  std::vector<int> batches = {1, 2, 4, 8, 16};
  int steps = DEFAULT_STEPS;
  std::vector<int> streams = {2, 4, 8};
  bool steps_part = true, vocoder_part = true, cache_part = false;
  std::vector<uint64_t> seeds = {1, 2, 3};
  int codes = 600;
};

std::vector<int> counts(const std::string& list) {
  std::vector<int> result;
  for (const std::string& item : split_list(list)) result.push_back(std::atoi(item.c_str()));
  return result;
}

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
      o.batches = counts(value);
    } else if (arg == "--streams") {
      o.streams = counts(value);
    } else if (arg == "--seeds") {
      o.seeds.clear();
      for (const int seed : counts(value)) o.seeds.push_back(static_cast<uint64_t>(seed));
    } else if (arg == "--codes") {
      o.codes = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--parts" && (value == "all" || value == "steps" || value == "vocoder" ||
                                    value == "cache16")) {
      o.steps_part = value == "all" || value == "steps";
      o.vocoder_part = value == "all" || value == "vocoder";
      o.cache_part = value == "cache16";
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

void print_step_table(const Options& o) {
  GPTDecoderImpl& decoder = *kelm_current_model()->gpt_decoder;
  std::printf("\n| B | B single steps (ms) | codes/s | batched step (ms) | codes/s | batched "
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

// Windows of `streams` streams, each with its own latents and speaker.
struct StreamWindows {
  at::Tensor x;        // [streams, 1024, frames]
  at::Tensor speaker;  // [streams, 512, 1]
};

StreamWindows stream_windows(int streams) {
  return {at::randn({streams, WIDTH, STREAM_WINDOW_FRAMES}),
          at::randn({streams, SPEAKER_CHANNELS, 1})};
}

// Whether every row of the batched call has exactly the bits of its own call.
bool rows_keep_their_bits(const at::Tensor& batched, const std::vector<at::Tensor>& alone) {
  for (size_t b = 0; b < alone.size(); ++b) {
    if (!at::equal(batched[static_cast<int64_t>(b)], alone[b][0])) return false;
  }
  return true;
}

void print_vocoder_table(const Options& o) {
  HifiganGeneratorImpl& generator = *kelm_current_model()->hifi_decoder->waveform_decoder;
  std::printf("\n| streams | one call each (ms) | one batched call (ms) | batched ÷ each | rows "
              "equal alone |\n|---|---|---|---|---|\n");
  generator.forward(stream_windows(1).x, stream_windows(1).speaker);  // first touch
  for (const int n : o.streams) {
    const StreamWindows w = stream_windows(n);
    std::vector<at::Tensor> alone(static_cast<size_t>(n));
    const double each = median_seconds(VOCODER_REPEATS, [&] {
      for (int b = 0; b < n; ++b) {
        alone[static_cast<size_t>(b)] =
            generator.forward(w.x.slice(0, b, b + 1), w.speaker.slice(0, b, b + 1));
      }
    });
    at::Tensor batched;
    const double together =
        median_seconds(VOCODER_REPEATS, [&] { batched = generator.forward(w.x, w.speaker); });
    std::printf("| %d | %.1f | %.1f | %.2f | %s |\n", n, 1e3 * each, 1e3 * together,
                together / each, rows_keep_their_bits(batched, alone) ? "yes" : "no");
    std::fflush(stdout);
  }
}

void run_setting(const std::string& setting, const Options& o) {
  const std::string threads = apply_setting(setting, 0);
  std::printf("\n## %s threads\n", threads.c_str());
  if (o.steps_part) print_step_table(o);
  if (o.vocoder_part) {
    std::printf("\nVocoder windows of %ld generator frames (%ld with their context):\n",
                static_cast<long>(HIFI_WINDOW_FRAMES), static_cast<long>(STREAM_WINDOW_FRAMES));
    print_vocoder_table(o);
  }
  if (o.cache_part) print_cache_precision_table(o.seeds, o.codes);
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
    std::printf("# Batched steps: %s\n", o.model.c_str());
    if (o.steps_part) {
      std::printf("Decoder steps: %d per figure, after a prompt of %ld text tokens\n", o.steps,
                  static_cast<long>(PROMPT_TEXT_TOKENS));
    }
    if (o.cache_part) {
      std::printf("16-bit cache: up to %d codes per seed, the other runs stop at their first "
                  "difference\n", o.codes);
    }
    for (const std::string& setting : o.settings) run_setting(setting, o);
    kelm_unload();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelm-batch-bench: %s\n", error.what());
    return 1;
  }
}
