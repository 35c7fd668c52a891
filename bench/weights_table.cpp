#include "weights_table.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "bench_support.h"
#include "engine/model.h"
#include "engine/pipeline_stages.h"
#include "gpt_decoder/gpt_constants.h"
#include "kelm.h"
#include "kelm/deferred_init.h"
#include "kelm/model_assembly.h"
#include "machine_limits.h"
#include "manifest_loader/manifest_loader.h"

namespace kelm_bench {

namespace {

// The thread settings of the step rows; 0 is LibTorch's default.
const int STEP_THREADS[] = {1, 2, 0};
constexpr int SYNTHESIS_THREADS = 2;
// Reads of the bandwidth probe per thread setting (median taken).
constexpr int BANDWIDTH_REPEATS = 5;

struct Column {
  std::string title;
  int64_t step_bytes = 0;
  std::vector<double> step_ms;  // per STEP_THREADS
  std::vector<double> floor_ms; // the step's bytes at the read bandwidth, per STEP_THREADS
  double prompt_ms = 0;         // the prompt pass, SYNTHESIS_THREADS threads
  double sequence_ms = 0;       // the cache-free pass over prompt and codes, as many threads
  double real_time_factor = 0;
  int64_t peak_resident = 0;
  double layer_error = 0;       // largest relative L2 of a layer's output
  double score_error = 0;       // relative L2 of the code scores over all steps
  double latent_error = 0;      // relative L2 of the latent frames
  double top_code_differs = 0;  // share of steps whose best-scoring code differs
};

// Sums of squares of differences and of references, for a relative L2 over many tensors.
struct RelativeL2 {
  double difference = 0;
  double reference = 0;
  void add(const at::Tensor& actual, const at::Tensor& expected) {
    difference += (actual - expected).to(at::kDouble).pow(2).sum().item<double>();
    reference += expected.to(at::kDouble).pow(2).sum().item<double>();
  }
  double value() const { return std::sqrt(difference / reference); }
};

// A model of our own (kelm_load holds one per process), loaded as kelm_load does.
std::unique_ptr<KELMModel> load_model(const std::string& path, const std::string& vocab) {
  auto model = std::make_unique<KELMModel>();
  if (tokenizer_load(&model->tokenizer, vocab.c_str()) != 0) throw std::runtime_error("no vocabulary");
  DeferredInit initial_values;
  assemble_modules(*model);
  initial_values.end_construction();
  std::unique_ptr<ManifestData, decltype(&manifest_free)> archive(manifest_load(path), &manifest_free);
  if (!archive) throw std::runtime_error("cannot open " + path);
  fill_weights(*model, archive.get());
  initial_values.finish();
  set_eval_mode(*model);
  return model;
}

int64_t packed_bytes(const PackedMatrix& m) { return m.defined() ? m.bytes.nbytes() : 0; }

// Bytes one step reads: decoder_step_weight_bytes counts the (then empty)
// Linear weights, so the packed ones are added.
int64_t step_bytes(KELMModel& model) {
  int64_t bytes = decoder_step_weight_bytes(model);
  GPTDecoderImpl& d = *model.gpt_decoder;
  for (const auto& layer : *d.gpt) {
    const auto* l = layer->as<GPT2LayerImpl>();
    for (const PackedMatrix* m : {&l->c_attn_packed, &l->c_proj_packed, &l->c_fc_packed,
                                  &l->c_proj_mlp_packed}) {
      bytes += packed_bytes(*m);
    }
  }
  return bytes + packed_bytes(d.mel_head_packed);
}

at::Tensor text_tokens(const KELMModel& model, const std::string& text) {
  const std::vector<int32_t> ids = tokenizer_encode(model.tokenizer, text, "en");
  return torch::tensor(std::vector<int64_t>(ids.begin(), ids.end()), torch::kLong).unsqueeze(0);
}

// What a teacher-forced run over fixed codes gives at each step.
struct ForcedRun {
  std::vector<at::Tensor> scores;
  std::vector<at::Tensor> frames;
  double prompt_seconds = 0;
  double step_seconds = 0;  // mean per code
};

ForcedRun forced_run(GPTDecoderImpl& d, const at::Tensor& prompt, const std::vector<int>& codes) {
  torch::NoGradGuard no_grad;
  ForcedRun run;
  KVCache cache;
  cache.reserved_positions = prompt.size(1) + static_cast<int64_t>(codes.size());
  auto start = Clock::now();
  at::Tensor hidden = d.run_transformer(prompt, &cache);
  run.prompt_seconds = seconds_since(start);
  start = Clock::now();
  for (size_t i = 0; i < codes.size(); ++i) {
    const at::Tensor frame = d.latent_frame(hidden);
    run.frames.push_back(frame);
    run.scores.push_back(d.code_scores(frame));
    hidden = d.run_transformer(d.embed_audio_code(codes[i], static_cast<int>(i) + 1), &cache);
  }
  run.step_seconds = seconds_since(start) / static_cast<double>(codes.size());
  return run;
}

// Codes sampled from the float32 model, which every model is then fed.
std::vector<int> sampled_codes(GPTDecoderImpl& d, const at::Tensor& prompt, int count, uint64_t seed) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(seed);
  std::vector<int> codes;
  KVCache cache;
  at::Tensor hidden = d.run_transformer(prompt, &cache);
  for (int i = 0; i < count; ++i) {
    const at::Tensor scores = d.next_code_scores(hidden);
    // The stop code is not fed on: the next best code stands in for it.
    scores[kelm_gpt::AUDIO_STOP] = -INFINITY;
    codes.push_back(d.sample_token(scores, TEMPERATURE, TOP_K, TOP_P, REPETITION_PENALTY, codes));
    hidden = d.run_transformer(d.embed_audio_code(codes.back(), i + 1), &cache);
  }
  return codes;
}

// The prompt followed by the embedded codes: the input of a cache-free pass.
at::Tensor whole_sequence(GPTDecoderImpl& d, const at::Tensor& prompt, const std::vector<int>& codes) {
  torch::NoGradGuard no_grad;
  std::vector<at::Tensor> rows = {prompt};
  for (size_t i = 0; i < codes.size(); ++i) {
    rows.push_back(d.embed_audio_code(codes[i], static_cast<int>(i) + 1));
  }
  return at::cat(rows, 1);
}

// What the float32 model gives, kept so that each other model is compared
// alone in memory: the fed codes, the teacher-forced run, and each layer's
// input and output over the whole sequence.
struct Reference {
  at::Tensor prompt;
  std::vector<int> codes;
  at::Tensor sequence;
  ForcedRun run;
  std::vector<at::Tensor> layer_inputs;
  std::vector<at::Tensor> layer_outputs;
};

Reference make_reference(KELMModel& model, const BenchInputs& inputs) {
  torch::NoGradGuard no_grad;
  GPTDecoderImpl& d = *model.gpt_decoder;
  Reference ref;
  const at::Tensor cond = conditioning_for_chunk(model, inputs.reference);
  ref.prompt = d.prompt(cond, text_tokens(model, inputs.text));
  ref.codes = sampled_codes(d, ref.prompt, inputs.codes, inputs.seed);
  ref.run = forced_run(d, ref.prompt, ref.codes);
  ref.sequence = whole_sequence(d, ref.prompt, ref.codes);
  at::Tensor h = ref.sequence;
  for (int l = 0; l < kelm_gpt::LAYERS; ++l) {
    ref.layer_inputs.push_back(h);
    h = d.gpt[l]->as<GPT2LayerImpl>()->forward(h, nullptr);
    ref.layer_outputs.push_back(h);
  }
  return ref;
}

// The largest relative L2 of a layer's output, each layer fed the float32
// layer stack's input.
double largest_layer_error(GPTDecoderImpl& d, const Reference& ref) {
  torch::NoGradGuard no_grad;
  double largest = 0;
  for (int l = 0; l < kelm_gpt::LAYERS; ++l) {
    RelativeL2 error;
    error.add(d.gpt[l]->as<GPT2LayerImpl>()->forward(ref.layer_inputs[l], nullptr),
              ref.layer_outputs[l]);
    largest = std::max(largest, error.value());
  }
  return largest;
}

void compare_with_reference(const ForcedRun& reference, const ForcedRun& run, Column& column) {
  RelativeL2 scores, frames;
  int differs = 0;
  for (size_t i = 0; i < run.scores.size(); ++i) {
    scores.add(run.scores[i], reference.scores[i]);
    frames.add(run.frames[i], reference.frames[i]);
    differs += run.scores[i].argmax().item<int64_t>() != reference.scores[i].argmax().item<int64_t>();
  }
  column.score_error = scores.value();
  column.latent_error = frames.value();
  column.top_code_differs = static_cast<double>(differs) / static_cast<double>(run.scores.size());
}

// Whole synthesis through the public interface at SYNTHESIS_THREADS threads,
// with the resident-memory peak of the synthesis (model included).
void time_synthesis(const std::string& archive, const BenchInputs& inputs, Column& column) {
  kelm_unload();
  if (kelm_load(archive.c_str(), inputs.vocab_path.c_str()) != 0) {
    throw std::runtime_error(std::string("kelm_load failed: ") + kelm_get_last_error());
  }
  at::set_num_threads(SYNTHESIS_THREADS);
  BenchInputs one = inputs;
  one.repeats = 1;
  StageTimes times;
  time_tts(one, times);
  column.real_time_factor = times.tts_real_time_factor;
  column.peak_resident = times.tts_peak_resident_bytes;
  kelm_unload();
}

void print_row(const char* label, const std::vector<Column>& columns, const char* format,
               const std::function<double(const Column&)>& value) {
  std::printf("| %s |", label);
  for (const Column& c : columns) {
    std::printf(" ");
    std::printf(format, value(c));
    std::printf(" |");
  }
  std::printf("\n");
}

void print_table(const std::vector<Column>& columns, int default_threads, int64_t prompt_positions,
                 int codes) {
  std::printf("| | ");
  for (const Column& c : columns) std::printf("%s | ", c.title.c_str());
  std::printf("\n|---|");
  for (size_t i = 0; i < columns.size(); ++i) std::printf("---|");
  std::printf("\n");
  print_row("decoder bytes per step (GB)", columns, "%.3f",
            [](const Column& c) { return c.step_bytes / GIGA; });
  print_row("bytes ÷ float32 bytes", columns, "%.3f", [&](const Column& c) {
    return static_cast<double>(c.step_bytes) / static_cast<double>(columns[0].step_bytes);
  });
  const char* step_labels[] = {"step, 1 thread (ms)", "step, 2 threads (ms)", nullptr};
  const std::string default_label = "step, default " + std::to_string(default_threads) + " threads (ms)";
  for (size_t t = 0; t < std::size(STEP_THREADS); ++t) {
    const std::string label = step_labels[t] ? step_labels[t] : default_label;
    std::printf("| %s |", label.c_str());
    for (const Column& c : columns) std::printf(" %.2f (%.2f ×) |", c.step_ms[t], c.step_ms[t] / columns[0].step_ms[t]);
    std::printf("\n");
  }
  for (size_t t = 0; t < std::size(STEP_THREADS); ++t) {
    const std::string label = std::string(step_labels[t] ? step_labels[t] : default_label.c_str());
    std::printf("| %s ÷ its bandwidth floor |", label.substr(0, label.size() - 5).c_str());
    for (const Column& c : columns) std::printf(" %.2f |", c.step_ms[t] / c.floor_ms[t]);
    std::printf("\n");
  }
  const std::string prompt_label =
      "prompt pass, " + std::to_string(prompt_positions) + " positions, 2 threads (ms)";
  print_row(prompt_label.c_str(), columns, "%.0f", [](const Column& c) { return c.prompt_ms; });
  const std::string sequence_label = "cache-free pass, " + std::to_string(prompt_positions + codes) +
                                     " positions, 2 threads (ms)";
  print_row(sequence_label.c_str(), columns, "%.0f", [](const Column& c) { return c.sequence_ms; });
  print_row("kelm_tts real-time factor, 2 threads", columns, "%.3f",
            [](const Column& c) { return c.real_time_factor; });
  print_row("peak resident memory in kelm_tts (GB)", columns, "%.2f",
            [](const Column& c) { return c.peak_resident / GIGA; });
  std::printf("\nAccuracy against float32, teacher-forced over %d codes (random seeded weights):\n\n", codes);
  print_row("largest layer-output relative L2 (of 30)", columns, "%.2e",
            [](const Column& c) { return c.layer_error; });
  print_row("code-score relative L2", columns, "%.2e", [](const Column& c) { return c.score_error; });
  print_row("latent relative L2", columns, "%.2e", [](const Column& c) { return c.latent_error; });
  print_row("top-scoring code differs (% of steps)", columns, "%.1f",
            [](const Column& c) { return 100 * c.top_code_differs; });
}


// Steps and passes of a loaded model at each thread setting, and its errors against the reference.
void measure_model(KELMModel& model, const Reference& ref, int repeats, int default_threads,
                   Column& column) {
  GPTDecoderImpl& d = *model.gpt_decoder;
  column.step_bytes = step_bytes(model);
  for (const int threads : STEP_THREADS) {
    at::set_num_threads(threads == 0 ? default_threads : threads);
    std::vector<double> steps, prompts;
    ForcedRun run;
    for (int r = 0; r < repeats; ++r) {
      run = forced_run(d, ref.prompt, ref.codes);
      steps.push_back(run.step_seconds);
      prompts.push_back(run.prompt_seconds);
    }
    column.step_ms.push_back(1e3 * median(steps));
    column.floor_ms.push_back(1e3 * static_cast<double>(column.step_bytes) /
                              read_bandwidth(column.step_bytes, BANDWIDTH_REPEATS));
    if (threads == SYNTHESIS_THREADS) column.prompt_ms = 1e3 * median(prompts);
    compare_with_reference(ref.run, run, column);
  }
  at::set_num_threads(SYNTHESIS_THREADS);
  column.sequence_ms = 1e3 * median_seconds(repeats, [&] {
    torch::NoGradGuard no_grad;
    d.run_transformer(ref.sequence, nullptr);
  });
  at::set_num_threads(default_threads);
  column.layer_error = largest_layer_error(d, ref);
}

// The type of the layers' weights (the code head may differ).
const char* type_title(KELMModel& model) {
  const PackedMatrix& first = model.gpt_decoder->gpt[0]->as<GPT2LayerImpl>()->c_attn_packed;
  return weight_type_name(first.defined() ? first.type : WeightType::kFloat32);
}

}  // namespace

void run_weights_table(const std::vector<std::string>& archives, const BenchInputs& inputs) {
  const int default_threads = at::get_num_threads();
  std::vector<Column> columns(archives.size());
  for (size_t i = 0; i < archives.size(); ++i) {
    std::fprintf(stderr, "[bench] synthesis with %s\n", archives[i].c_str());
    time_synthesis(archives[i], inputs, columns[i]);
    at::set_num_threads(default_threads);
  }
  Reference ref;
  for (size_t i = 0; i < archives.size(); ++i) {
    std::fprintf(stderr, "[bench] steps and accuracy of %s\n", archives[i].c_str());
    std::unique_ptr<KELMModel> model = load_model(archives[i], inputs.vocab_path);
    if (i == 0) ref = make_reference(*model, inputs);
    columns[i].title = type_title(*model);
    measure_model(*model, ref, inputs.repeats, default_threads, columns[i]);
  }
  print_table(columns, default_threads, ref.prompt.size(1), inputs.codes);
}

}  // namespace kelm_bench
