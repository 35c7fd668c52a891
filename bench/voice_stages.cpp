/*
 * Times three parts of speech synthesis and sets each time against the least time its
 * floating-point work would need at the machine's measured peak rate. One pair of peak probes is
 * built per call and shared by the three stage timers, which hand their work to a common loop that
 * interleaves it with the probes. Each timer then adds a name and a FLOP count worked out from the
 * sizes of its data. The printing half takes finished results, one set per setting, and derives
 * the floors and ratios only there.
 */
#include "voice_stages.h"

#include <torch/torch.h>

#include <cstdio>
#include <functional>

#include "bench_support.h"
#include "engine/model.h"
#include "engine/pipeline_stages.h"
#include "layer_flops.h"
#include "machine_limits.h"
#include "mel/mel.h"

namespace kelm_bench {

namespace {

constexpr double FLOOR_GOAL = 1.5;
// Latent rows the vocoder is timed on: those of 100 codes, as in synthesis
// of a short sentence (435 generator frames, two windows).
constexpr int64_t VOCODER_LATENT_ROWS = 100;
constexpr int64_t LATENT_WIDTH = 1024;
constexpr int64_t SPEAKER_WIDTH = 512;
// Each probe pairs a runnable product with its FLOP count, so a peak rate is that count divided by
// a measured time.
struct PeakProbes {
  ProductProbe matmul = matmul_probe();
  ProductProbe convolution = convolution_probe();
};

// Runs `body` `repeats` times, each run followed by one of each peak product
// (all warmed once first); the stage's median seconds and the medians of the peaks.
VoiceStage alternate_with_peaks(int repeats, PeakProbes& probes, const std::function<void()>& body) {
  body();
  probes.matmul.run();
  probes.convolution.run();
  std::vector<double> stage, matmul, convolution;
  for (int i = 0; i < repeats; ++i) {
    // A count of 1 per call is what interleaves the three; passing `repeats` here would time each
    // in its own block.
    stage.push_back(median_seconds(1, body));
    matmul.push_back(median_seconds(1, probes.matmul.run));
    convolution.push_back(median_seconds(1, probes.convolution.run));
  }
  VoiceStage result;
  result.seconds = median(stage);
  result.matmul_peak = probes.matmul.flops / median(matmul);
  result.conv_peak = probes.convolution.flops / median(convolution);
  return result;
}

VoiceStage time_vocoder(KELMModel& model, const BenchInputs& inputs, PeakProbes& probes) {
  // Seeding before both draws gives every thread setting the same latents and speaker vector;
  // swapping the draws would change both.
  torch::manual_seed(inputs.seed);
  const at::Tensor latents = torch::randn({1, VOCODER_LATENT_ROWS, LATENT_WIDTH});
  const at::Tensor speaker =
      torch::nn::functional::normalize(torch::randn({1, SPEAKER_WIDTH}),
                                       torch::nn::functional::NormalizeFuncOptions().dim(1))
          .unsqueeze(-1);
  // Declared outside the lambda because the last run's output length gives the audio duration and
  // frame count below.
  at::Tensor wav;
  VoiceStage stage = alternate_with_peaks(
      inputs.repeats, probes, [&] { wav = model.hifi_decoder->forward(latents, speaker); });
  const double audio_seconds = static_cast<double>(wav.size(-1)) / OUTPUT_RATE;
  const int64_t frames = wav.size(-1) / HIFI_SAMPLES_PER_FRAME;
  stage.name = "vocoder, per second of audio";
  // Time and FLOPs are divided by the same duration, which leaves their ratio unchanged; the peaks
  // are already rates and stay as they are.
  stage.seconds /= audio_seconds;
  stage.flops = generator_flops(*model.hifi_decoder->waveform_decoder, frames) / audio_seconds;
  return stage;
}

// The mel front end is timed with the encoder it feeds; its FFTs are not
// counted (a few tens of MFLOP beside tens of GFLOP).
VoiceStage time_conditioning(KELMModel& model, const BenchInputs& inputs, PeakProbes& probes) {
  VoiceStage stage = alternate_with_peaks(
      inputs.repeats, probes, [&] { conditioning_for_chunk(model, inputs.reference); });
  // Computed again outside the timed runs, only to learn the frame count that the FLOP formula
  // needs.
  const int64_t frames = compute_mel_gpt(inputs.reference, model.mel_stats).size(2);
  stage.name = "conditioning encoder + perceiver, one 6 s chunk";
  stage.flops = conditioning_flops(*model.conditioning_encoder, *model.perceiver_resampler, frames);
  return stage;
}

// Resampling and the mel are timed with the encoder, not counted.
VoiceStage time_speaker(KELMModel& model, const BenchInputs& inputs, PeakProbes& probes) {
  VoiceStage stage = alternate_with_peaks(
      inputs.repeats, probes, [&] { speaker_embedding(model, inputs.reference, CONDITIONING_RATE); });
  const at::Tensor mel =
      compute_mel_speaker(resample_audio(inputs.reference, CONDITIONING_RATE, SPEAKER_RATE));
  stage.name = "speaker path, 6 s reference";
  stage.flops = speaker_encoder_flops(*model.speaker_encoder, mel.size(1), mel.size(2));
  return stage;
}

void print_stage_row(const VoiceStage& stage, const std::string& setting) {
  // In seconds: 30 GFLOP at a matmul peak of 100 GFLOP/s gives a floor of 0.3 s, so a stage taking
  // 0.42 s has ratio 1.4 and meets the goal. With a convolution peak of 150 GFLOP/s, conv_ratio is
  // 0.42 × 150 / 30 = 2.1.
  const double floor = stage.flops / stage.matmul_peak;
  const double ratio = stage.seconds / floor;
  const double conv_ratio = stage.seconds * stage.conv_peak / stage.flops;
  std::printf("| %s | %s | %.1f | %.2f | %.0f / %.0f | %.1f | %.2f | %s | %.2f |\n",
              stage.name.c_str(), setting.c_str(), stage.seconds * MS, stage.flops / GIGA,
              stage.matmul_peak / GIGA, stage.conv_peak / GIGA, floor * MS, ratio,
              ratio <= FLOOR_GOAL ? "met" : "missed", conv_ratio);
}

}  // namespace

VoiceStages time_voice_stages(KELMModel& model, const BenchInputs& inputs) {
  torch::NoGradGuard no_grad;
  PeakProbes probes;
  VoiceStages result;
  // Braced initialisers run left to right, so the stages are timed, and later printed, in this
  // order.
  result.stages = {time_vocoder(model, inputs, probes), time_conditioning(model, inputs, probes),
                   time_speaker(model, inputs, probes)};
  return result;
}

void print_voice_stages(const std::vector<std::pair<std::string, VoiceStages>>& settings) {
  std::printf("\n# Vocoder and voice stages\n\n"
              "floor = FLOPs ÷ the product peak (a large matrix product run between the stage's "
              "runs); the last column puts the time against the faster peak of a large "
              "time-major convolution\n\n");
  std::printf("| stage | threads | time (ms) | GFLOP | matmul / conv peak (GFLOP/s) | floor (ms) "
              "| time ÷ floor | goal ≤ %.1f | time ÷ conv floor |\n"
              "|---|---|---|---|---|---|---|---|---|\n",
              FLOOR_GOAL);
  // The header is already out; without this return, front() on an empty vector would be undefined.
  if (settings.empty()) return;
  // Stages form the outer loop so that one stage's settings sit in adjacent rows. The first
  // setting supplies the count, so every other must hold at least as many stages, in the same
  // order.
  for (size_t i = 0; i < settings.front().second.stages.size(); ++i) {
    for (const auto& [setting, figures] : settings) print_stage_row(figures.stages[i], setting);
  }
  std::fflush(stdout);
}

}  // namespace kelm_bench
