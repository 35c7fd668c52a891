// Fixed sizes and token ids of the autoregressive decoder.
#pragma once

#include <cstdint>

namespace kelm_gpt {

constexpr int64_t WIDTH = 1024;
constexpr int LAYERS = 30;
constexpr int64_t HEADS = 16;
constexpr int64_t HEAD_WIDTH = 64;
constexpr int64_t FEED_FORWARD_WIDTH = 4096;

constexpr int64_t TEXT_VOCAB = 6681;
constexpr int64_t AUDIO_VOCAB = 1026;
constexpr int TEXT_POSITIONS = 404;
constexpr int AUDIO_POSITIONS = 608;

constexpr double SCORE_SCALE = 0.125;  // 1 / sqrt(HEAD_WIDTH)
// sqrt(2 / pi) and the cubic coefficient of the tanh approximation of GELU.
constexpr float GELU_BETA = 0.7978845608028654f;
constexpr float GELU_KAPPA = 0.044715f;
constexpr double MASK_FILL = -1e9;

constexpr int64_t TEXT_START = 261;
constexpr int64_t TEXT_END = 0;
constexpr int64_t AUDIO_START = 1024;
constexpr int AUDIO_STOP = 1025;

// The prompt starts with this many conditioning latents (no positional term).
constexpr int64_t CONDITIONING_POSITIONS = 32;
// Generation reports its progress every this many steps.
constexpr int PROGRESS_INTERVAL = 50;
// Latent extraction drops this many trailing audio positions.
constexpr int64_t DROPPED_TAIL_POSITIONS = 5;

}  // namespace kelm_gpt
