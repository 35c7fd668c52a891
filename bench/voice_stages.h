// The vocoder, the conditioning encoder and the speaker path next to the
// machine's float32 product peak: time, FLOPs, floor = FLOPs / peak, and
// time / floor against the goal.
#pragma once

#include <string>
#include <vector>

#include "stage_timings.h"

struct KELMModel;

namespace kelm_bench {

struct VoiceStage {
  std::string name;
  double seconds = 0;  // median per unit of the stage (a second of audio, a chunk, a reference)
  double flops = 0;    // per the same unit
};

struct VoiceStages {
  double matmul_peak = 0;  // FLOP/s of a large float32 matrix product
  double conv_peak = 0;    // FLOP/s of a large float32 convolution
  std::vector<VoiceStage> stages;

  double peak() const;
};

// The three stages and the two peaks at LibTorch's current thread setting.
VoiceStages time_voice_stages(KELMModel& model, const BenchInputs& inputs);

// One Markdown section over the settings: (column name, figures) pairs.
void print_voice_stages(const std::vector<std::pair<std::string, VoiceStages>>& settings);

}  // namespace kelm_bench
