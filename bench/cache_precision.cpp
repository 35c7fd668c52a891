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
      at::Tensor fresh = t.narrow(2, from, t.size(2) - from);
      fresh.copy_(fresh.to(storage).to(at::kFloat));
    }
  }
}

// Codes of one generation; with a storage type, the cache is rounded to it
// after every pass. Stops early once it differs from `reference` (when given).
std::vector<int> generate_codes(GPTDecoderImpl& decoder, const at::Tensor& conditioning,
                                const at::Tensor& tokens, uint64_t seed, int max_codes,
                                std::optional<at::ScalarType> storage,
                                const std::vector<int>* reference) {
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  const at::Tensor start = decoder.prompt(conditioning, tokens);
  KVCache cache;
  cache.reserved_positions = start.size(1) + max_codes;
  std::vector<int> codes;
  at::Tensor hidden = decoder.run_transformer(start, &cache);
  int64_t rounded = 0;
  for (int i = 0; i < max_codes; ++i) {
    if (storage) {
      round_positions(cache, rounded, *storage);
      rounded = cache.keys.front().size(2);
    }
    const int code =
        decoder.sample_token(decoder.next_code_scores(hidden), TEMPERATURE, TOP_K, TOP_P,
                             REPETITION_PENALTY, codes, generator);
    if (code == kelm_gpt::AUDIO_STOP) break;
    codes.push_back(code);
    if (reference && (codes.size() > reference->size() || codes.back() != (*reference)[i])) break;
    hidden = decoder.run_transformer(decoder.embed_audio_code(code, i + 1), &cache);
  }
  return codes;
}

size_t agreeing_prefix(const std::vector<int>& a, const std::vector<int>& b) {
  const auto first_difference = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<size_t>(first_difference.first - a.begin());
}

}  // namespace

void print_cache_precision_table(const std::vector<uint64_t>& seeds, int max_codes) {
  KELMModel& model = *kelm_current_model();
  const std::string wav = write_reference_wav(
      "/tmp/kelm-cache-precision-" + std::to_string(getpid()) + ".wav", nullptr);
  const Voice voice = voice_from_wav(model, wav, ReferenceMessages::PLAIN);
  std::remove(wav.c_str());
  const at::Tensor tokens = text_tokens(model, TEXT, "en");
  GPTDecoderImpl& decoder = *model.gpt_decoder;
  std::printf("\n| seed | float32 cache: codes | bfloat16 cache: codes equal before the first "
              "difference | float16 cache: codes equal before the first difference |\n"
              "|---|---|---|---|\n");
  for (const uint64_t seed : seeds) {
    const std::vector<int> reference =
        generate_codes(decoder, voice.conditioning, tokens, seed, max_codes, std::nullopt, nullptr);
    std::printf("| %llu | %zu |", static_cast<unsigned long long>(seed), reference.size());
    for (const at::ScalarType storage : {at::kBFloat16, at::kHalf}) {
      const std::vector<int> codes = generate_codes(decoder, voice.conditioning, tokens, seed,
                                                    max_codes, storage, &reference);
      const size_t equal = agreeing_prefix(codes, reference);
      std::printf(" %zu%s |", equal, equal == reference.size() && codes.size() == reference.size()
                                         ? " (all)"
                                         : "");
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace kelm_bench
