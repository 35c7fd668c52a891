// The benchmark's result table: one column per thread setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stage_timings.h"
#include "voice_stages.h"

namespace kelm_bench {

struct SettingResult {
  std::string setting;  // as asked: "default", "1", "2", "all"
  std::string name;     // column title: "default (7)", "1", ...
  StageTimes times;
  double bandwidth = 0;  // bytes per second
  VoiceStages voice;
};

struct MachineFigures {
  int cores = 0;
  std::string blas;
  int64_t decoder_weight_bytes = 0;
  int64_t model_weight_bytes = 0;
  double file_read_seconds = 0;
  int64_t file_bytes = 0;
  int codes = 0;
  int repeats = 0;
};

// Prints the table as Markdown on standard output.
void print_report(const MachineFigures& machine, const std::vector<SettingResult>& settings);

}  // namespace kelm_bench
