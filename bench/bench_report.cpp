/*
 * Turns measured figures into a Markdown table with one column per thread setting, followed by a
 * few ratios for the default setting. The rows are data: each holds a label, a function that
 * computes its cell from one setting's result, and a printf format, and the same printing loop
 * serves them all. Inputs stay in seconds and bytes, and are scaled to ms or GB only when a cell
 * or line is printed. The ratio lines look settings up by the word they were asked for and leave
 * out what was not measured.
 */
#include "bench_report.h"

#include <cstdio>
#include <functional>

#include "bench_support.h"

namespace kelm_bench {

namespace {


// One line of the table. The format must hold exactly one floating-point conversion, because the
// value always reaches printf as a double.
struct Row {
  std::string label;
  std::function<double(const SettingResult&)> value;
  const char* format;
};

// Cells follow the order of `settings`, the same order print_report uses for the column titles, so
// values and titles line up.
void print_row(const Row& row, const std::vector<SettingResult>& settings) {
  std::printf("| %s |", row.label.c_str());
  for (const SettingResult& s : settings) {
    std::printf(" ");
    std::printf(row.format, row.value(s));
    std::printf(" |");
  }
  std::printf("\n");
}

// Some of the functions keep a reference to `m`, so the rows must not outlive it; print_report
// uses them up while its own `m` is alive.
std::vector<Row> rows(const MachineFigures& m, const std::vector<SettingResult>& settings) {
  const double step_bytes = static_cast<double>(m.decoder_weight_bytes);
  // Time to read the step's weights once at the measured bandwidth: 2 GB at 20 GB/s gives 0.1 s,
  // shown as 100 ms, and a step of 150 ms is then 1.50 times the floor. The row functions copy
  // this lambda, since the local one is gone once the rows are returned.
  const auto floor = [step_bytes](const SettingResult& s) { return step_bytes / s.bandwidth; };
  // The label has room for one prompt length, so the first setting's count stands for all columns.
  // The check keeps an empty list from being indexed.
  const std::string prompt = settings.empty() ? "" : std::to_string(settings[0].times.prompt_positions);
  return {
      {"kelm_load (s)", [](const SettingResult& s) { return s.times.load_seconds; }, "%.2f"},
      {"kelm_load ÷ file read", [&m](const SettingResult& s) { return s.times.load_seconds / m.file_read_seconds; }, "%.2f"},
      {"conditioning, one 6 s chunk (ms)", [](const SettingResult& s) { return s.times.conditioning_chunk_seconds * MS; }, "%.0f"},
      {"speaker path, 6 s reference (ms)", [](const SettingResult& s) { return s.times.speaker_seconds * MS; }, "%.0f"},
      {"decoder prompt pass, " + prompt + " positions (ms)", [](const SettingResult& s) { return s.times.prompt_seconds * MS; }, "%.0f"},
      {"decoder step, mean of " + std::to_string(m.codes) + " codes (ms)", [](const SettingResult& s) { return s.times.step_seconds * MS; }, "%.1f"},
      {"read bandwidth, decoder-sized buffer (GB/s)", [](const SettingResult& s) { return s.bandwidth / GIGA; }, "%.1f"},
      {"step floor = weight bytes ÷ bandwidth (ms)", [floor](const SettingResult& s) { return floor(s) * MS; }, "%.1f"},
      {"step ÷ floor", [floor](const SettingResult& s) { return s.times.step_seconds / floor(s); }, "%.2f"},
      {"row products of 30 layers, at::linear (ms)", [](const SettingResult& s) { return s.times.products_linear_seconds * MS; }, "%.1f"},
      {"row products of 30 layers, addmv (ms)", [](const SettingResult& s) { return s.times.products_mv_seconds * MS; }, "%.1f"},
      // No longer run by synthesis (generation keeps the latents): the time saved.
      {"cache-free latent pass, " + std::to_string(m.codes + 1) + " codes (ms, saved)",
       [](const SettingResult& s) { return s.times.latent_seconds * MS; }, "%.0f"},
      {"vocoder per second of audio (ms)", [](const SettingResult& s) { return s.times.vocoder_seconds_per_audio_second * MS; }, "%.0f"},
      {"kelm_tts real-time factor", [](const SettingResult& s) { return s.times.tts_real_time_factor; }, "%.3f"},
      {"kelm_tts audio (s)", [](const SettingResult& s) { return s.times.tts_audio_seconds; }, "%.2f"},
      {"peak resident memory in kelm_tts (GB)", [](const SettingResult& s) { return s.times.tts_peak_resident_bytes / GIGA; }, "%.2f"},
      {"peak resident ÷ model weight bytes", [&m](const SettingResult& s) { return static_cast<double>(s.times.tts_peak_resident_bytes) / m.model_weight_bytes; }, "%.2f"},
  };
}

// Compares with the setting as asked ("default"), not with the column title ("default (7)"). The
// first match wins, and the pointer leads into `settings`, so it is valid only while that vector
// is unchanged.
const SettingResult* find_setting(const std::vector<SettingResult>& settings, const char* name) {
  for (const SettingResult& s : settings) {
    if (s.setting == name) return &s;
  }
  return nullptr;
}

// The whole synthesis at the default setting against the fastest explicit one.
void print_default_against_best(const std::vector<SettingResult>& settings, const SettingResult& base) {
  const SettingResult* best = nullptr;
  for (const SettingResult& s : settings) {
    // Compares addresses, not values, so `base` has to be an element of `settings` itself; a copy
    // would not be skipped and could be chosen as its own rival.
    if (&s == &base) continue;
    // The lowest real-time factor counts as fastest; on a tie the earlier setting stays.
    if (best == nullptr || s.times.tts_real_time_factor < best->times.tts_real_time_factor) best = &s;
  }
  // With the default as the only setting there is nothing to compare, so no line is printed.
  if (best == nullptr) return;
  // A default of 0.60 against a best of 0.50 prints 1.20; a figure below 1 means the default beat
  // every explicit setting.
  std::printf("kelm_tts at default settings = %.2f x the fastest explicit setting (%s threads)\n",
              base.times.tts_real_time_factor / best->times.tts_real_time_factor, best->name.c_str());
}

// The default setting against the limits: the step against the bandwidth of
// all cores, the load against the file read, the memory against the weights.
void print_goals(const MachineFigures& m, const std::vector<SettingResult>& settings) {
  const SettingResult* base = find_setting(settings, "default");
  const SettingResult* all = find_setting(settings, "all");
  // Without a default run the whole section is dropped. Without an "all" run only the step figure
  // is, since its floor needs that run's bandwidth.
  if (base == nullptr) return;
  std::printf("\nat default settings:");
  if (all != nullptr) {
    // Uses the bandwidth of the "all" run, so the ratio can differ from the default column's "step
    // ÷ floor" cell, which divides by its own bandwidth. With 1.5 GB at 30 GB/s the floor is 50
    // ms, and a 60 ms step prints 1.20.
    const double floor = static_cast<double>(m.decoder_weight_bytes) / all->bandwidth;
    std::printf(" step %.1f ms = %.2f x the all-cores floor %.1f ms;", base->times.step_seconds * MS,
                base->times.step_seconds / floor, floor * MS);
  }
  std::printf(" kelm_load = %.2f x file read; peak resident = %.2f x weight bytes\n",
              base->times.load_seconds / m.file_read_seconds,
              static_cast<double>(base->times.tts_peak_resident_bytes) / m.model_weight_bytes);
  print_default_against_best(settings, *base);
}

}  // namespace

// The file read time and each setting's bandwidth are divisors here and in the rows, so both must
// have been measured before the call.
void print_report(const MachineFigures& m, const std::vector<SettingResult>& settings) {
  std::printf("\ncores %d, BLAS %s, medians of %d runs\n", m.cores, m.blas.c_str(), m.repeats);
  std::printf("model weights %.3f GB, decoder step weights %.3f GB\n", m.model_weight_bytes / GIGA,
              m.decoder_weight_bytes / GIGA);
  std::printf("archive %.3f GB read once (warm cache) in %.2f s (%.1f GB/s)\n\n", m.file_bytes / GIGA,
              m.file_read_seconds, m.file_bytes / GIGA / m.file_read_seconds);
  std::printf("| LibTorch threads |");
  for (const SettingResult& s : settings) std::printf(" %s |", s.name.c_str());
  std::printf("\n|---|");
  // Markdown wants one separator cell per column: the label column's is printed with the line
  // start above, and each setting adds one, so two settings give three cells.
  for (size_t i = 0; i < settings.size(); ++i) std::printf("---|");
  std::printf("\n");
  for (const Row& row : rows(m, settings)) print_row(row, settings);
  print_goals(m, settings);
  std::fflush(stdout);
}

}  // namespace kelm_bench
