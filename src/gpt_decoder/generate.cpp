#include <cstdio>

#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/gpt_decoder.h"

using namespace kelm_gpt;

namespace {

// The code list as an int64 tensor [1, n].
at::Tensor codes_tensor(const std::vector<int>& codes) {
  at::Tensor result = at::zeros({1, static_cast<int64_t>(codes.size())}, at::kLong);
  auto out = result.accessor<int64_t, 2>();
  for (size_t j = 0; j < codes.size(); ++j) {
    out[0][static_cast<int64_t>(j)] = codes[j];
  }
  return result;
}

}  // namespace

at::Tensor GPTDecoderImpl::generate(const at::Tensor& cond_latents, const at::Tensor& text_tokens,
                                    float temperature, int top_k, float top_p,
                                    float repetition_penalty, int max_tokens) {
  torch::NoGradGuard no_grad;
  const at::Tensor start = prompt(cond_latents, text_tokens);
  KVCache cache;
  cache.reserved_positions = start.size(1) + max_tokens;
  std::vector<int> codes;
  const auto sample_next = [&](const at::Tensor& hidden) {
    codes.push_back(sample_token(next_code_scores(hidden), temperature, top_k, top_p,
                                 repetition_penalty, codes));
  };

  sample_next(run_transformer(start, &cache));
  for (int i = 1; i < max_tokens; ++i) {
    if (codes.back() == AUDIO_STOP) {
      break;
    }
    sample_next(run_transformer(embed_audio_code(codes.back(), i), &cache));
    if (i % PROGRESS_INTERVAL == 0) {
      fprintf(stderr, "[gpt] Generated %d/%d tokens...\n", i, max_tokens);
    }
  }
  if (!codes.empty() && codes.back() == AUDIO_STOP) {
    codes.pop_back();
  }

  fprintf(stderr, "[gpt] Pass 1: %d audio tokens\n", static_cast<int>(codes.size()));
  return codes_tensor(codes);
}
