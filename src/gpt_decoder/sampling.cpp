#include <limits>

#include "gpt_decoder/gpt_decoder.h"

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// Scales the score of every previous code once per occurrence: negative
// scores are multiplied by the penalty, others divided by it.
void penalise_repeats(at::Tensor& scores, float penalty, const std::vector<int>& history) {
  if (penalty == 1.0f) {
    return;
  }
  float* data = scores.data_ptr<float>();
  const int64_t vocab = scores.size(-1);
  for (const int id : history) {
    if (id < 0 || id >= vocab) {
      continue;
    }
    float& value = data[id];
    value = value < 0.0f ? value * penalty : value / penalty;
  }
}

// Keeps every score at least as large as the k-th largest (ties survive).
at::Tensor keep_top_k(const at::Tensor& scores, int top_k) {
  if (top_k <= 0 || top_k >= scores.size(-1)) {
    return scores;
  }
  const at::Tensor largest = std::get<0>(scores.topk(top_k, -1, true, true));
  const float kth = largest.select(-1, top_k - 1).item<float>();
  return at::where(scores >= kth, scores, at::full_like(scores, NEG_INF));
}

// Removes, in place, every score whose higher-ranked entries already hold more
// than top_p of the probability mass; the best entry always stays.
void keep_top_p(at::Tensor& scores, float top_p) {
  if (!(top_p > 0.0f && top_p < 1.0f)) {
    return;
  }
  const auto [sorted, order] = scores.sort(-1, true);
  const at::Tensor probs = at::softmax(sorted, -1);
  const at::Tensor remove = ((probs.cumsum(-1) - probs) > top_p).contiguous();
  const bool* removed = remove.data_ptr<bool>();
  const int64_t* index = order.data_ptr<int64_t>();
  float* data = scores.data_ptr<float>();
  for (int64_t j = 0; j < remove.numel(); ++j) {
    if (removed[j]) {
      data[index[j]] = NEG_INF;
    }
  }
}

}  // namespace

at::Tensor gpt_filter_scores(const at::Tensor& logits, float temperature, int top_k, float top_p,
                             float repetition_penalty, const std::vector<int>& previous_tokens) {
  at::Tensor scores = logits.clone(at::MemoryFormat::Contiguous);
  penalise_repeats(scores, repetition_penalty, previous_tokens);
  if (temperature != 1.0f && temperature > 0.0f) {
    scores.div_(temperature);
  }
  scores = keep_top_k(scores, top_k);
  keep_top_p(scores, top_p);
  return scores;
}

int GPTDecoderImpl::sample_token(const at::Tensor& logits, float temperature, int top_k,
                                 float top_p, float repetition_penalty,
                                 const std::vector<int>& previous_tokens,
                                 std::optional<at::Generator> generator) {
  const at::Tensor scores =
      gpt_filter_scores(logits, temperature, top_k, top_p, repetition_penalty, previous_tokens);
  const c10::optional<at::Generator> drawn_from =
      generator ? c10::optional<at::Generator>(*generator) : c10::nullopt;
  return static_cast<int>(
      at::multinomial(at::softmax(scores, -1), 1, false, drawn_from).item<int64_t>());
}
