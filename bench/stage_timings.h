// Times of each synthesis stage on the loaded model, at LibTorch's current
// thread setting.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <string>
#include <vector>

struct KELMModel;

namespace kelm_bench {

struct BenchInputs {
  std::string model_path;
  std::string vocab_path;
  std::string reference_path;
  at::Tensor reference;  // the same 6 s at 22050 Hz, [132300]
  std::string text;
  int codes = 100;  // generation steps timed per run, stop codes ignored
  uint64_t seed = 1;
  int repeats = 3;
};

struct StageTimes {
  double load_seconds = 0;
  double conditioning_chunk_seconds = 0;
  double speaker_seconds = 0;
  int64_t prompt_positions = 0;
  double prompt_seconds = 0;
  double step_seconds = 0;  // mean over the fixed number of codes
  double latent_seconds = 0;
  double vocoder_seconds_per_audio_second = 0;
  double products_linear_seconds = 0;  // the 30 layers' four products on one row
  double products_mv_seconds = 0;
  double tts_real_time_factor = 0;
  double tts_audio_seconds = 0;
  int64_t tts_peak_resident_bytes = 0;
};

struct LoadParts {
  double construct_seconds = 0;  // the five modules
  double open_seconds = 0;       // archive open and manifest scan
  double fill_seconds = 0;       // every tensor read and copied into its parameter
};

// The parts of a load done as kelm_load does them, timed once on a model of its own.
LoadParts time_load_parts(const std::string& model_path);

// Unloads any model, then loads it `repeats` times (the last one stays loaded);
// the median load time.
double time_kelm_load(const BenchInputs& inputs);

// Every stage from conditioning to vocoder, on the loaded model.
void time_stages(KELMModel& model, const BenchInputs& inputs, StageTimes& times);

// The decoder's four products of every layer on one row, through at::linear
// and through the matrix-vector path the decoder uses.
void time_row_products(KELMModel& model, int repeats, StageTimes& times);

// Whole kelm_tts calls: median real-time factor and the resident-memory peak.
void time_tts(const BenchInputs& inputs, StageTimes& times);

// Bytes of weights one decoder step reads: the layers, the closing norms and
// the code head.
int64_t decoder_step_weight_bytes(KELMModel& model);

// Bytes of every parameter and buffer of the five modules.
int64_t model_weight_bytes(KELMModel& model);

}  // namespace kelm_bench
