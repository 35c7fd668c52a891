// The HiFi-GAN generator's layer shapes, and how far an output sample reaches
// into its input on either side, worked out from those shapes.
#pragma once

#include <array>
#include <cstdint>

namespace kelm_hifi {

constexpr int LATENT_CHANNELS = 1024;
constexpr int SPEAKER_CHANNELS = 512;
constexpr int EDGE_KERNEL_SIZE = 7;  // conv_pre and conv_post
constexpr int NUM_STAGES = 4;
constexpr std::array<int, NUM_STAGES + 1> STAGE_CHANNELS = {512, 256, 128, 64, 32};
constexpr std::array<int, NUM_STAGES> UPSAMPLE_RATES = {8, 8, 2, 2};
constexpr std::array<int, NUM_STAGES> UPSAMPLE_KERNEL_SIZES = {16, 16, 4, 4};
constexpr std::array<int, 3> RESBLOCK_KERNEL_SIZES = {3, 7, 11};
constexpr std::array<int, 3> RESBLOCK_DILATIONS = {1, 3, 5};

constexpr int64_t SAMPLES_PER_FRAME =
    UPSAMPLE_RATES[0] * UPSAMPLE_RATES[1] * UPSAMPLE_RATES[2] * UPSAMPLE_RATES[3];
constexpr double OUTPUT_SAMPLE_RATE = 24000.0;

// Padding of a stage's transposed convolution, so that it multiplies the
// length exactly by its rate.
constexpr int upsample_padding(int stage) {
  return (UPSAMPLE_KERNEL_SIZES[stage] - UPSAMPLE_RATES[stage]) / 2;
}

// Positions a length-keeping convolution reads on either side.
constexpr int64_t conv_reach(int kernel_size, int dilation) {
  return static_cast<int64_t>(kernel_size - 1) / 2 * dilation;
}

// Positions a stage's residual blocks read on either side: the widest block,
// each of its dilated convolutions followed by an undilated one.
constexpr int64_t resblocks_reach() {
  int64_t widest = 0;
  for (const int kernel : RESBLOCK_KERNEL_SIZES) {
    int64_t reach = 0;
    for (const int dilation : RESBLOCK_DILATIONS) {
      reach += conv_reach(kernel, dilation) + conv_reach(kernel, 1);
    }
    widest = reach > widest ? reach : widest;
  }
  return widest;
}

constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
constexpr int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// Any frame boundary away from the input's edges; the reaches do not depend on it.
constexpr int64_t PROBE_FRAME = 1024;

// Input frames after the last frame of a stretch of output that its samples
// read: output t of a transposed convolution reads inputs up to
// floor((t + padding) / rate).
constexpr int64_t right_reach_frames() {
  int64_t position = PROBE_FRAME * SAMPLES_PER_FRAME - 1 + conv_reach(EDGE_KERNEL_SIZE, 1);
  for (int stage = NUM_STAGES - 1; stage >= 0; --stage) {
    position = floor_div(position + resblocks_reach() + upsample_padding(stage),
                         UPSAMPLE_RATES[stage]);
  }
  return position + conv_reach(EDGE_KERNEL_SIZE, 1) - (PROBE_FRAME - 1);
}

// Input frames before the first frame of a stretch of output that its samples
// read: output t reads inputs from ceil((t + padding - kernel + 1) / rate).
constexpr int64_t left_reach_frames() {
  int64_t position = PROBE_FRAME * SAMPLES_PER_FRAME - conv_reach(EDGE_KERNEL_SIZE, 1);
  for (int stage = NUM_STAGES - 1; stage >= 0; --stage) {
    position = ceil_div(position - resblocks_reach() + upsample_padding(stage) -
                            UPSAMPLE_KERNEL_SIZES[stage] + 1,
                        UPSAMPLE_RATES[stage]);
  }
  return PROBE_FRAME - (position - conv_reach(EDGE_KERNEL_SIZE, 1));
}

}  // namespace kelm_hifi
