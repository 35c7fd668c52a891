/*
 * Times the stages of synthesis one by one and adds up weight sizes for a benchmark. Loading is
 * measured in two ways: as separate parts on a private model, and as whole kelm_load calls that
 * leave a model loaded. The stage timings pass results forward: the conditioning and speaker
 * tensors feed a generation with a fixed seed, its codes feed the latent pass, and the latents
 * feed the vocoder. Stage figures go into a StageTimes that the caller owns, with repeated timings
 * reduced to their median.
 */
#include "stage_timings.h"

#include <torch/torch.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "bench_support.h"
#include "gpt_decoder/layer_ops.h"
#include "kelm.h"
#include "kelm/deferred_init.h"
#include "engine/model.h"
#include "kelm/model_assembly.h"
#include "engine/pipeline_stages.h"
#include "manifest_loader/manifest_loader.h"

namespace kelm_bench {

namespace {

constexpr int REFERENCE_RATE = CONDITIONING_RATE;

// Widens the ids to 64 bits for a kLong tensor and adds a batch dimension: 12 ids become shape [1,
// 12].
at::Tensor encode_text(const KELMModel& model, const std::string& text) {
  const std::vector<int32_t> ids = tokenizer_encode(model.tokenizer, text, "en");
  std::vector<int64_t> wide(ids.begin(), ids.end());
  return torch::tensor(wide, torch::kLong).unsqueeze(0);
}

// `codes` is the run's history for the repetition penalty; it is empty when the prompt pass
// samples the first code.
int sample_next(GPTDecoderImpl& d, const at::Tensor& hidden, const std::vector<int>& codes) {
  return d.sample_token(d.next_code_scores(hidden), TEMPERATURE, TOP_K, TOP_P, REPETITION_PENALTY, codes);
}

struct Generation {
  double prompt_seconds = 0;
  double step_seconds = 0;
  std::vector<int> codes;
};

// The prompt pass and `steps` single-code steps with a fixed seed.
Generation generate_fixed(GPTDecoderImpl& d, const at::Tensor& prompt, int steps, uint64_t seed) {
  // Reseeding and starting with an empty cache let each repeat draw from the same random sequence,
  // so the repeats time like work.
  torch::manual_seed(seed);
  Generation run;
  KVCache cache;
  auto start = Clock::now();
  run.codes.push_back(sample_next(d, d.run_transformer(prompt, &cache), run.codes));
  run.prompt_seconds = seconds_since(start);
  start = Clock::now();
  // No stop code is tested for, so the length is fixed: steps = 100 gives 101 codes, one from the
  // prompt pass and 100 here. The prompt is not run again; the cache carries the earlier
  // positions. `steps` must be above zero, as it divides the total below.
  for (int i = 1; i <= steps; ++i) {
    const at::Tensor x = d.embed_audio_code(run.codes.back(), i);
    run.codes.push_back(sample_next(d, d.run_transformer(x, &cache), run.codes));
  }
  run.step_seconds = seconds_since(start) / steps;
  return run;
}

at::Tensor codes_tensor(const std::vector<int>& codes) {
  std::vector<int64_t> wide(codes.begin(), codes.end());
  return torch::tensor(wide, torch::kLong).unsqueeze(0);
}

void time_generation(KELMModel& model, const BenchInputs& inputs, const at::Tensor& cond,
                     const at::Tensor& spk, StageTimes& times) {
  GPTDecoderImpl& d = *model.gpt_decoder;
  const at::Tensor tokens = encode_text(model, inputs.text);
  const at::Tensor prompt = d.prompt(cond, tokens);
  times.prompt_positions = prompt.size(1);
  std::vector<double> prompt_runs, step_runs;
  std::vector<int> codes;
  for (int i = 0; i < inputs.repeats; ++i) {
    Generation run = generate_fixed(d, prompt, inputs.codes, inputs.seed);
    prompt_runs.push_back(run.prompt_seconds);
    step_runs.push_back(run.step_seconds);
    // The codes of the last repeat go on to the latent pass.
    codes = std::move(run.codes);
  }
  times.prompt_seconds = median(prompt_runs);
  times.step_seconds = median(step_runs);

  const at::Tensor code_ids = codes_tensor(codes);
  at::Tensor latents;
  times.latent_seconds = median_seconds(inputs.repeats, [&] {
    latents = d.extract_latents(cond, tokens, code_ids);
  });
  at::Tensor wav;
  const double vocoder = median_seconds(inputs.repeats, [&] { wav = model.hifi_decoder->forward(latents, spk); });
  // Samples over the output rate give the audio's length: 0.5 s of vocoder time for 2 s of audio
  // gives 0.25.
  times.vocoder_seconds_per_audio_second = vocoder / (static_cast<double>(wav.size(-1)) / static_cast<double>(OUTPUT_RATE));
}

}  // namespace

LoadParts time_load_parts(const std::string& model_path) {
  LoadParts parts;
  KELMModel model;
  auto start = Clock::now();
  // The deferred initialisation brackets the load: end_construction follows the assembly, and
  // finish follows the fill and counts as fill time.
  DeferredInit initial_values;
  assemble_modules(model);
  initial_values.end_construction();
  parts.construct_seconds = seconds_since(start);
  start = Clock::now();
  ManifestData* archive = manifest_load(model_path);
  parts.open_seconds = seconds_since(start);
  // A null archive has to stop here, before fill_weights and manifest_free receive it.
  if (archive == nullptr) throw std::runtime_error("cannot open " + model_path);
  start = Clock::now();
  fill_weights(model, archive);
  initial_values.finish();
  parts.fill_seconds = seconds_since(start);
  manifest_free(archive);
  return parts;
}

double time_kelm_load(const BenchInputs& inputs) {
  kelm_unload();
  return median_seconds(inputs.repeats, [&] {
    // Each repeat unloads first, so no model from the repeat before is left when the load starts.
    kelm_unload();
    if (kelm_load(inputs.model_path.c_str(), inputs.vocab_path.c_str()) != 0) {
      throw std::runtime_error(std::string("kelm_load failed: ") + kelm_get_last_error());
    }
  });
}

void time_stages(KELMModel& model, const BenchInputs& inputs, StageTimes& times) {
  torch::NoGradGuard no_grad;
  at::Tensor cond, spk;
  times.conditioning_chunk_seconds =
      median_seconds(inputs.repeats, [&] { cond = conditioning_for_chunk(model, inputs.reference); });
  times.speaker_seconds =
      median_seconds(inputs.repeats, [&] { spk = speaker_embedding(model, inputs.reference, REFERENCE_RATE); });
  // Takes the cond and spk that the timed repeats left behind, so the two stages above must run
  // first.
  time_generation(model, inputs, cond, spk, times);
}

void time_row_products(KELMModel& model, int repeats, StageTimes& times) {
  torch::NoGradGuard no_grad;
  // Linear is a shared handle, so the list refers to the decoder's own weights and copies none.
  std::vector<torch::nn::Linear> products;
  for (const auto& layer : *model.gpt_decoder->gpt) {
    const auto* l = layer->as<GPT2LayerImpl>();
    products.insert(products.end(), {l->c_attn, l->c_proj, l->c_fc, l->c_proj_mlp});
  }
  // Packed layers leave their Linear's weight empty: nothing to compare there.
  products.erase(std::remove_if(products.begin(), products.end(),
                                [](const torch::nn::Linear& l) { return l->weight.dim() != 2; }),
                 products.end());
  const auto run_all = [&](auto&& product) {
    return median_seconds(repeats, [&] {
      for (const auto& linear : products) {
        // The random row has the weight's input width. Drawing it falls inside the timed region of
        // both variants, so it adds a like cost to each.
        product(linear, at::randn({1, 1, linear->weight.size(1)}));
      }
    });
  };
  times.products_linear_seconds = run_all([](const torch::nn::Linear& linear, const at::Tensor& x) {
    return at::linear(x, linear->weight, linear->bias);
  });
  times.products_mv_seconds = run_all(
      [](const torch::nn::Linear& linear, const at::Tensor& x) { return apply_linear(linear, PackedMatrix{}, x); });
}

void time_tts(const BenchInputs& inputs, StageTimes& times) {
  std::vector<double> factors;
  for (int i = 0; i < inputs.repeats; ++i) {
    torch::manual_seed(inputs.seed);
    reset_peak_resident();
    int samples = 0;
    const auto start = Clock::now();
    float* audio = kelm_tts(inputs.text.c_str(), inputs.reference_path.c_str(), "en", &samples, 1.0f);
    const double seconds = seconds_since(start);
    // The peak is reset for each repeat and the highest one is kept, not the median.
    times.tts_peak_resident_bytes = std::max(times.tts_peak_resident_bytes, peak_resident_bytes());
    if (audio == nullptr) throw std::runtime_error(std::string("kelm_tts failed: ") + kelm_get_last_error());
    std::free(audio);
    times.tts_audio_seconds = samples / static_cast<double>(OUTPUT_RATE);
    // Below 1 is faster than real time: 2 s of work for 4 s of audio gives 0.5.
    factors.push_back(seconds / times.tts_audio_seconds);
  }
  times.tts_real_time_factor = median(factors);
}

int64_t decoder_step_weight_bytes(KELMModel& model) {
  GPTDecoderImpl& d = *model.gpt_decoder;
  int64_t bytes = 0;
  // The casts give the list one element type, as the modules are of different classes.
  // parameters() descends into submodules.
  for (const torch::nn::Module* part :
       {static_cast<torch::nn::Module*>(d.gpt.get()), static_cast<torch::nn::Module*>(d.gpt_ln_f.get()),
        static_cast<torch::nn::Module*>(d.final_norm.get()),
        static_cast<torch::nn::Module*>(d.mel_head.get())}) {
    for (const at::Tensor& p : part->parameters()) bytes += p.nbytes();
  }
  return bytes;
}

int64_t model_weight_bytes(KELMModel& model) {
  // mel_stats is a tensor held outside the five modules, so it is added by itself, as 0 when
  // undefined.
  int64_t bytes = model.mel_stats.defined() ? model.mel_stats.nbytes() : 0;
  for (const torch::nn::Module* module :
       {static_cast<torch::nn::Module*>(model.conditioning_encoder.get()),
        static_cast<torch::nn::Module*>(model.perceiver_resampler.get()),
        static_cast<torch::nn::Module*>(model.gpt_decoder.get()),
        static_cast<torch::nn::Module*>(model.speaker_encoder.get()),
        static_cast<torch::nn::Module*>(model.hifi_decoder.get())}) {
    for (const at::Tensor& p : module->parameters()) bytes += p.nbytes();
    for (const at::Tensor& b : module->buffers()) bytes += b.nbytes();
  }
  return bytes;
}

}  // namespace kelm_bench
