// Benchmark of the synthesis stages at several thread settings, each next to
// the machine limit it is bound by.
//
// usage: kelm-bench [--model PATH] [--vocab PATH] [--threads default,1,2,all]
//                   [--repeats N] [--codes N] [--seed N] [--text TEXT]
//                   [--weights-table F32,F16,Q8,Q4] [--only voice]
// --weights-table compares archives of the weight types instead (the
// float32 one first) on step bytes and times, synthesis and accuracy.
// --only voice runs just the section of the vocoder and voice stages.
// Thread settings pin no cores: run under taskset for a given core set (for
// the 2-thread figures, `taskset -c 2,3 ... --threads 2`).
// The model and vocabulary default to $KELM_TEST_MODEL and $KELM_TEST_VOCAB.
// Diagnostic lines of the library go to standard error, the table to standard output.
#include <ATen/ATen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_report.h"
#include "bench_support.h"
#include "kelm.h"
#include "engine/model.h"
#include "machine_limits.h"
#include "mapped_weights.h"
#include "stage_timings.h"
#include "voice_stages.h"
#include "weights_table.h"

using namespace kelm_bench;

namespace {

constexpr const char* DEFAULT_TEXT =
    "Hello there, this is a short test sentence.";
constexpr int BANDWIDTH_REPEATS = 5;

struct Options {
  BenchInputs inputs;
  std::vector<std::string> settings = {"default", "1", "2", "all"};
  std::vector<std::string> weight_archives;  // --weights-table
  bool voice_only = false;                   // --only voice
};

Options parse_options(int argc, char** argv) {
  Options o;
  o.inputs.model_path = env_or_empty("KELM_TEST_MODEL");
  o.inputs.vocab_path = env_or_empty("KELM_TEST_VOCAB");
  o.inputs.text = DEFAULT_TEXT;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--model") o.inputs.model_path = value;
    else if (arg == "--vocab") o.inputs.vocab_path = value;
    else if (arg == "--threads") o.settings = split_list(value);
    else if (arg == "--repeats") o.inputs.repeats = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--codes") o.inputs.codes = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--seed") o.inputs.seed = std::strtoull(value.c_str(), nullptr, 10);
    else if (arg == "--text") o.inputs.text = value;
    else if (arg == "--weights-table") o.weight_archives = split_list(value);
    else if (arg == "--only" && value == "voice") o.voice_only = true;
    else throw std::invalid_argument("unknown option " + arg);
  }
  if (!o.weight_archives.empty()) o.inputs.model_path = o.weight_archives.front();
  if (o.inputs.model_path.empty() || o.inputs.vocab_path.empty()) {
    throw std::invalid_argument("give --model and --vocab (or KELM_TEST_MODEL / KELM_TEST_VOCAB)");
  }
  return o;
}

int64_t file_bytes(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// Loads the model at the setting and times everything on it; the first load
// also fills in the model's weight sizes.
SettingResult run_setting(const std::string& setting, const Options& options,
                          MachineFigures& machine) {
  const BenchInputs& inputs = options.inputs;
  SettingResult result;
  result.setting = setting;
  result.name = apply_setting(setting, machine.cores);
  std::fprintf(stderr, "[bench] setting %s\n", result.name.c_str());
  result.times.load_seconds = time_kelm_load(inputs);
  KELMModel& model = *kelm_current_model();
  result.voice = time_voice_stages(model, inputs);
  if (options.voice_only) return result;
  if (machine.decoder_weight_bytes == 0) {
    machine.decoder_weight_bytes = decoder_step_weight_bytes(model);
    machine.model_weight_bytes = model_weight_bytes(model);
  }
  // Synthesis first, so that its memory peak is that of a host synthesising
  // after a load, not raised by what the other measurements leave behind.
  time_tts(inputs, result.times);
  result.bandwidth = read_bandwidth(machine.decoder_weight_bytes, BANDWIDTH_REPEATS);
  time_row_products(model, inputs.repeats, result.times);
  time_stages(model, inputs, result.times);
  return result;
}

// kelm_tts at LibTorch's default thread count on a fresh load: its
// resident-memory peak for the mapped weights' section.
SettingResult run_mapped_setting(const BenchInputs& inputs, int default_threads) {
  SettingResult result;
  at::set_num_threads(default_threads);
  result.setting = "default";
  result.name = apply_setting(result.setting, default_threads);
  time_kelm_load(inputs);
  time_tts(inputs, result.times);
  return result;
}

void print_voice_section(const std::vector<SettingResult>& results) {
  std::vector<std::pair<std::string, VoiceStages>> voice;
  for (const SettingResult& r : results) voice.emplace_back(r.name, r.voice);
  print_voice_stages(voice);
}

void print_load_parts(const LoadParts& parts) {
  std::printf("first load of the process (fresh memory), default threads: construct modules "
              "%.2f s, open archive %.2f s, fill weights %.2f s; the kelm_load row below is of "
              "later loads, which reuse freed memory\n",
              parts.construct_seconds, parts.open_seconds, parts.fill_seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == CHILD_LOAD_OPTION) return run_child_load(argv[2], argv[3]);
  try {
    Options options = parse_options(argc, argv);
    std::vector<float> samples;
    options.inputs.reference_path =
        write_reference_wav("/tmp/kelm-bench-reference-" + std::to_string(getpid()) + ".wav", &samples);
    options.inputs.reference = at::from_blob(samples.data(), {static_cast<int64_t>(samples.size())}).clone();

    if (!options.weight_archives.empty()) {
      run_weights_table(options.weight_archives, options.inputs);
      std::remove(options.inputs.reference_path.c_str());
      return 0;
    }

    MachineFigures machine;
    machine.cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    if (options.voice_only) {
      std::vector<SettingResult> results;
      for (const std::string& setting : options.settings) results.push_back(run_setting(setting, options, machine));
      std::remove(options.inputs.reference_path.c_str());
      print_voice_section(results);
      kelm_unload();
      return 0;
    }
    machine.blas = loaded_blas_name();
    machine.codes = options.inputs.codes;
    machine.repeats = options.inputs.repeats;
    machine.file_bytes = file_bytes(options.inputs.model_path);
    machine.file_read_seconds = file_read_seconds(options.inputs.model_path, options.inputs.repeats);
    const LoadParts parts = time_load_parts(options.inputs.model_path);

    const int default_threads = at::get_num_threads();
    std::vector<SettingResult> results;
    for (const std::string& setting : options.settings) {
      results.push_back(run_setting(setting, options, machine));
    }
    print_load_parts(parts);
    print_report(machine, results);
    print_voice_section(results);
    const SettingResult mapped_setting = run_mapped_setting(options.inputs, default_threads);
    print_mapped_weights(options.inputs, machine.file_read_seconds, machine.model_weight_bytes,
                         mapped_setting.times.tts_peak_resident_bytes);
    std::remove(options.inputs.reference_path.c_str());
    kelm_unload();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelm-bench: %s\n", error.what());
    return 1;
  }
}
