// The vocoder, the conditioning encoder and the speaker path next to the
// machine's float32 product peak: time, FLOPs, floor = FLOPs / peak of a large
// matrix product, and time / floor against the goal; also time against the
// floor of the faster peak of a large convolution. On a shared machine the
// rate a core gives changes from second to second, so each stage's runs
// alternate with runs of the peak products and the medians of both are compared.
#pragma once

#include <string>
#include <vector>

#include "stage_timings.h"

struct KELMModel;

namespace kelm_bench {

struct VoiceStage {
  std::string name;
  double seconds = 0;      // median per unit of the stage (a second of audio, a chunk, a reference)
  double flops = 0;        // per the same unit
  double matmul_peak = 0;  // FLOP/s of a large float32 matrix product, between the stage's runs
  double conv_peak = 0;    // FLOP/s of a large float32 convolution, the same way
};

struct VoiceStages {
  std::vector<VoiceStage> stages;
};

// The three stages, each with the peaks, at LibTorch's current thread setting.
VoiceStages time_voice_stages(KELMModel& model, const BenchInputs& inputs);

// One Markdown section over the settings: (column name, figures) pairs.
void print_voice_stages(const std::vector<std::pair<std::string, VoiceStages>>& settings);

}  // namespace kelm_bench
