#include "voice_stages.h"

#include <torch/torch.h>

#include <algorithm>
#include <cstdio>

#include "bench_support.h"
#include "engine/model.h"
#include "engine/pipeline_stages.h"
#include "layer_flops.h"
#include "machine_limits.h"
#include "mel/mel.h"

namespace kelm_bench {

namespace {

constexpr double MS = 1e3;
constexpr double GIGA = 1e9;
constexpr double FLOOR_GOAL = 1.5;
// Latent rows the vocoder is timed on: those of 100 codes, as in synthesis
// of a short sentence (435 generator frames, two windows).
constexpr int64_t VOCODER_LATENT_ROWS = 100;
constexpr int64_t LATENT_WIDTH = 1024;
constexpr int64_t SPEAKER_WIDTH = 512;
// The peaks are quick to measure; a few more runs steady their medians.
constexpr int MIN_PEAK_REPEATS = 5;

VoiceStage time_vocoder(KELMModel& model, const BenchInputs& inputs) {
  torch::manual_seed(inputs.seed);
  const at::Tensor latents = torch::randn({1, VOCODER_LATENT_ROWS, LATENT_WIDTH});
  const at::Tensor speaker =
      torch::nn::functional::normalize(torch::randn({1, SPEAKER_WIDTH}),
                                       torch::nn::functional::NormalizeFuncOptions().dim(1))
          .unsqueeze(-1);
  at::Tensor wav;
  const double seconds =
      median_seconds(inputs.repeats, [&] { wav = model.hifi_decoder->forward(latents, speaker); });
  const double audio_seconds = static_cast<double>(wav.size(-1)) / OUTPUT_RATE;
  const int64_t frames = wav.size(-1) / HIFI_SAMPLES_PER_FRAME;
  return {"vocoder, per second of audio", seconds / audio_seconds,
          generator_flops(*model.hifi_decoder->waveform_decoder, frames) / audio_seconds};
}

// The mel front end is timed with the encoder it feeds; its FFTs are not
// counted (a few tens of MFLOP beside tens of GFLOP).
VoiceStage time_conditioning(KELMModel& model, const BenchInputs& inputs) {
  const double seconds =
      median_seconds(inputs.repeats, [&] { conditioning_for_chunk(model, inputs.reference); });
  const int64_t frames = compute_mel_gpt(inputs.reference, model.mel_stats).size(2);
  return {"conditioning encoder + perceiver, one 6 s chunk", seconds,
          conditioning_flops(*model.conditioning_encoder, *model.perceiver_resampler, frames)};
}

// Resampling and the mel are timed with the encoder, not counted.
VoiceStage time_speaker(KELMModel& model, const BenchInputs& inputs) {
  const double seconds = median_seconds(
      inputs.repeats, [&] { speaker_embedding(model, inputs.reference, CONDITIONING_RATE); });
  const at::Tensor mel =
      compute_mel_speaker(resample_audio(inputs.reference, CONDITIONING_RATE, SPEAKER_RATE));
  return {"speaker path, 6 s reference", seconds,
          speaker_encoder_flops(*model.speaker_encoder, mel.size(1), mel.size(2))};
}

void print_stage_row(const VoiceStage& stage, const std::string& setting, const VoiceStages& all) {
  const double floor = stage.flops / all.peak();
  const double ratio = stage.seconds / floor;
  std::printf("| %s | %s | %.1f | %.2f | %.0f | %.1f | %.2f | %s |\n", stage.name.c_str(),
              setting.c_str(), stage.seconds * MS, stage.flops / GIGA, all.peak() / GIGA,
              floor * MS, ratio, ratio <= FLOOR_GOAL ? "met" : "missed");
}

}  // namespace

double VoiceStages::peak() const { return std::max(matmul_peak, conv_peak); }

VoiceStages time_voice_stages(KELMModel& model, const BenchInputs& inputs) {
  torch::NoGradGuard no_grad;
  VoiceStages result;
  const int peak_repeats = std::max(inputs.repeats, MIN_PEAK_REPEATS);
  result.matmul_peak = matmul_peak(peak_repeats);
  result.conv_peak = convolution_peak(peak_repeats);
  result.stages = {time_vocoder(model, inputs), time_conditioning(model, inputs),
                   time_speaker(model, inputs)};
  return result;
}

void print_voice_stages(const std::vector<std::pair<std::string, VoiceStages>>& settings) {
  std::printf("\n# Vocoder and voice stages\n\n");
  for (const auto& [setting, figures] : settings) {
    std::printf("%s threads: product peak %.0f GFLOP/s (matmul %.0f, convolution %.0f)\n",
                setting.c_str(), figures.peak() / GIGA, figures.matmul_peak / GIGA,
                figures.conv_peak / GIGA);
  }
  std::printf("\n| stage | threads | time (ms) | GFLOP | peak (GFLOP/s) | floor (ms) | time ÷ floor "
              "| goal ≤ %.1f |\n|---|---|---|---|---|---|---|---|\n",
              FLOOR_GOAL);
  if (settings.empty()) return;
  for (size_t i = 0; i < settings.front().second.stages.size(); ++i) {
    for (const auto& [setting, figures] : settings) print_stage_row(figures.stages[i], setting, figures);
  }
  std::fflush(stdout);
}

}  // namespace kelm_bench
