/*
 * Measures how far a generation drifts when its key/value cache is held in 16 bits. For each seed
 * a float32 run comes first as the reference, then one run per 16-bit type repeats it with the
 * same voice, text and random seed, rounding new cache entries after each transformer pass. A
 * rounded run ends at its first differing code, because later scores would follow from different
 * histories. The table then shows the length of the agreeing prefix and the largest score change
 * up to that point.
 */
#include "cache_precision.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "bench_support.h"
#include "engine/model.h"
#include "engine/pipeline_stages.h"
#include "engine/request.h"
#include "engine/voice.h"
#include "gpt_decoder/gpt_constants.h"

namespace kelm_bench {

namespace {

constexpr const char* TEXT =
    "Hello there, this is a typical sentence that an assistant might say.";

// Rounds positions [from, end) of every layer's keys and values to `storage`
// and back: float32 arithmetic on values a 16-bit cache would hold.
void round_positions(KVCache& cache, int64_t from, at::ScalarType storage) {
  for (std::vector<at::Tensor>* entries : {&cache.keys, &cache.values}) {
    for (at::Tensor& t : *entries) {
      // Dimension 2 counts positions. The narrowed tensor is a view, so the copy below writes
      // straight into the cache.
      at::Tensor fresh = t.narrow(2, from, t.size(2) - from);
      fresh.copy_(fresh.to(storage).to(at::kFloat));
    }
  }
}

// A generation's codes and the scores each was drawn from.
struct Generated {
  // Without the stop code, which ends the loop before it is stored.
  std::vector<int> codes;
  // One entry per draw, so a run that ended on the stop code has one more score than codes.
  std::vector<at::Tensor> scores;
};

// One generation; with a storage type, the cache is rounded to it after every
// pass. Stops early once it differs from `reference` (when given).
Generated generate_codes(GPTDecoderImpl& decoder, const at::Tensor& conditioning,
                         const at::Tensor& tokens, uint64_t seed, int max_codes,
                         std::optional<at::ScalarType> storage, const Generated* reference) {
  // Each run gets its own generator from the seed, so the random draws start out the same and a
  // difference comes from the cache.
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  const at::Tensor start = decoder.prompt(conditioning, tokens);
  KVCache cache;
  // Room for the prompt and one position for each code that may follow.
  cache.reserved_positions = start.size(1) + max_codes;
  Generated g;
  at::Tensor hidden = decoder.run_transformer(start, &cache);
  // Positions already rounded. After a prompt of 60 the first round covers 0 to 59, the next only
  // position 60, so no entry is rounded twice.
  int64_t rounded = 0;
  for (int i = 0; i < max_codes; ++i) {
    // Rounding comes after the pass that produced `hidden`, so it first affects the scores of the
    // following pass; the scores right after the prompt are drawn from an unrounded pass.
    if (storage) {
      round_positions(cache, rounded, *storage);
      rounded = cache.keys.front().size(2);
    }
    g.scores.push_back(decoder.next_code_scores(hidden));
    const int code = decoder.sample_token(g.scores.back(), TEMPERATURE, TOP_K, TOP_P,
                                          REPETITION_PENALTY, g.codes, generator);
    if (code == kelm_gpt::AUDIO_STOP) break;
    g.codes.push_back(code);
    // The differing code is already stored, so the result shows where the runs part. The length
    // test must come first: it catches a run that goes on after the reference stopped, and keeps
    // the index within the reference.
    if (reference &&
        (g.codes.size() > reference->codes.size() || code != reference->codes[g.codes.size() - 1]))
      break;
    hidden = decoder.run_transformer(decoder.embed_audio_code(code, i + 1), &cache);
  }
  return g;
}

// The largest change of a score between two generations over their common steps.
double largest_score_change(const Generated& a, const Generated& b) {
  double largest = 0;
  // Covers the step where the codes part as well, since both draws there still had the same codes
  // before them. The shorter run sets the limit.
  for (size_t i = 0; i < std::min(a.scores.size(), b.scores.size()); ++i) {
    largest = std::max(largest, (a.scores[i] - b.scores[i]).abs().max().item<double>());
  }
  return largest;
}

// Stops at the end of the shorter list: 5, 9, 2 against 5, 7 gives 1, and equal lists give their
// full length.
size_t agreeing_prefix(const std::vector<int>& a, const std::vector<int>& b) {
  const auto first_difference = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<size_t>(first_difference.first - a.begin());
}

}  // namespace

// Needs a loaded model, as it uses the current one without a check.
void print_cache_precision_table(const std::vector<uint64_t>& seeds, int max_codes) {
  KELMModel& model = *kelm_current_model();
  std::vector<float> samples;
  // The process id in the name keeps benchmarks running at the same time from overwriting each
  // other's file.
  const std::string wav = write_reference_wav(
      "/tmp/kelm-cache-precision-" + std::to_string(getpid()) + ".wav", &samples);
  const Voice voice = voice_from_wav(model, wav, ReferenceMessages::PLAIN);
  // The voice is already computed, so the recording is no longer needed.
  std::remove(wav.c_str());
  const at::Tensor tokens = text_tokens(model, TEXT, "en");
  GPTDecoderImpl& decoder = *model.gpt_decoder;
  std::printf("\n| seed | float32 cache: codes | bfloat16 cache: codes equal before the first "
              "difference | its largest score change | float16 cache: codes equal | its largest "
              "score change |\n|---|---|---|---|---|---|\n");
  for (const uint64_t seed : seeds) {
    const Generated reference =
        generate_codes(decoder, voice.conditioning, tokens, seed, max_codes, std::nullopt, nullptr);
    std::printf("| %llu | %zu |", static_cast<unsigned long long>(seed), reference.codes.size());
    for (const at::ScalarType storage : {at::kBFloat16, at::kHalf}) {
      const Generated g = generate_codes(decoder, voice.conditioning, tokens, seed, max_codes,
                                         storage, &reference);
      const size_t equal = agreeing_prefix(g.codes, reference.codes);
      // Both lengths must match: a run that stopped after 150 of 200 codes agrees on all it has,
      // yet is no full match, and neither is one with 201 codes.
      const bool all = equal == reference.codes.size() && g.codes.size() == equal;
      std::printf(" %zu%s | %.4f |", equal, all ? " (all)" : "", largest_score_change(g, reference));
    }
    std::printf("\n");
    // Shows each seed's row as soon as its three generations are done, even when the output goes
    // to a file or pipe.
    std::fflush(stdout);
  }
}

}  // namespace kelm_bench
