// The stages of synthesis and its fixed settings, shared by the pipeline and the benchmark.
#pragma once

#include <ATen/ATen.h>

#include "engine/model.h"

constexpr int CONDITIONING_RATE = 22050;
constexpr int SPEAKER_RATE = 16000;
constexpr int OUTPUT_RATE = 24000;
constexpr float TEMPERATURE = 0.75f;
constexpr int TOP_K = 50;
constexpr float TOP_P = 0.85f;
constexpr float REPETITION_PENALTY = 5.0f;

constexpr float CODE_BUDGET_AT_SPEED_1 = 602.0f;
constexpr int MIN_CODES = 3;
// Text positions: start + tokens + end must fit the decoder's 404 rows.
constexpr int MAX_TEXT_TOKENS = 402;
// Both passes feed start + codes (+ stop) through 608 audio positions.
constexpr int MAX_CODE_BUDGET = 606;

// Conditioning latents [1, 1024, 32] of one chunk of 22050 Hz audio.
at::Tensor conditioning_for_chunk(KELMModel& model, const at::Tensor& chunk);

// Conditioning latents averaged over the reference's 6 s chunks (one to four).
at::Tensor conditioning_latents(KELMModel& model, const at::Tensor& ref, int rate);

// Speaker embedding [1, 512, 1] of the whole reference.
at::Tensor speaker_embedding(KELMModel& model, const at::Tensor& ref, int rate);
