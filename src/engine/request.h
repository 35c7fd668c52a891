// Checks and conversions shared by every synthesis request.
#pragma once

#include <ATen/ATen.h>

#include <chrono>
#include <string>

#include "engine/model.h"

// Thrown for a request that fails with a specific error text.
struct RequestError {
  std::string text;
};

// Budget of audio codes for `speed`: trunc(602 / speed) in single precision,
// capped to what the decoder's audio positions can hold.
int code_budget(float speed);

// The text's tokens as int64 [1, L]; fails for no tokens or more than one call holds.
at::Tensor text_tokens(const KELMModel& model, const std::string& text,
                       const std::string& language);

// Elapsed seconds since `start` of a steady clock, for the summary lines.
double seconds_since(std::chrono::steady_clock::time_point start);
