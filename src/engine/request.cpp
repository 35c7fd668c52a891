/*
 * Validates a request's speed and text and turns them into a code budget and a token tensor,
 * throwing RequestError with a formatted message for input it refuses.
 */
#include "engine/request.h"

#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/pipeline_stages.h"

int code_budget(float speed) {
  char text[160];
  // NaN compares false with everything, so the sign test alone would let it through.
  if (!std::isfinite(speed) || speed <= 0.0f) {
    snprintf(text, sizeof text, "Invalid speed: %g (must be a positive finite number)",
             static_cast<double>(speed));
    throw RequestError{text};
  }
  const float budget = CODE_BUDGET_AT_SPEED_1 / speed;
  // Must precede the cast, as converting an out-of-range float to int is undefined. INT_MAX rounds
  // up to 2^31 as a float, hence the strict comparison; speed 1e-7 gives about 6.02e9 and is
  // refused.
  if (!(budget < static_cast<float>(std::numeric_limits<int>::max()))) {
    snprintf(text, sizeof text, "Invalid speed: %g (too small: 602 / speed must fit a 32-bit int)",
             static_cast<double>(speed));
    throw RequestError{text};
  }
  return std::min(static_cast<int>(budget), MAX_CODE_BUDGET);
}

at::Tensor text_tokens(const KELMModel& model, const std::string& text, const std::string& language) {
  const std::vector<int32_t> ids = tokenizer_encode(model.tokenizer, text, language);
  if (ids.empty()) throw RequestError{"Tokenize failed"};
  if (ids.size() > static_cast<size_t>(MAX_TEXT_TOKENS)) {
    char message[128];
    snprintf(message, sizeof message, "Text too long: %zu tokens (at most %d per call)", ids.size(),
             MAX_TEXT_TOKENS);
    throw RequestError{message};
  }
  at::Tensor tokens = torch::zeros({1, static_cast<int64_t>(ids.size())}, torch::kLong);
  // The accessor's type must match kLong; each 32-bit id widens on assignment.
  auto access = tokens.accessor<int64_t, 2>();
  for (size_t j = 0; j < ids.size(); ++j) access[0][j] = ids[j];
  return tokens;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Dividing by a double keeps the fraction: 1500000000 ns gives 1.5.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e9;
}
