/*
 * Gives the benchmarks their clock readings, medians, memory figures from /proc, thread switching
 * and a synthetic test recording. The functions stand alone except for one piece of lasting state:
 * apply_setting remembers the thread count it finds on its first call, so that call must come
 * before anything else changes the count.
 */
#include "bench_support.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "audio_io/audio_io.h"
#include "kelm/blas_setup.h"

namespace kelm_bench {

namespace {

constexpr int REFERENCE_RATE = 22050;
constexpr double REFERENCE_SECONDS = 6.0;
// The kernel's "kB" in /proc files means 1024 bytes.
constexpr int64_t KIB = 1024;

}  // namespace

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because it sorts. An even count averages the two middle values, so 1, 2, 4, 10
// gives 3; an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

// The body's side effects stay, so callers can read the results its last run left behind. One slow
// run hardly matters: 1.0, 1.1 and 5.0 s give 1.1.
double median_seconds(int repeats, const std::function<void()>& body) {
  std::vector<double> runs;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    body();
    runs.push_back(seconds_since(start));
  }
  return median(runs);
}

// The temporary stream is flushed and closed at the end of the statement, so the reset has been
// requested by the time the function returns. A failed write goes unreported and leaves the old
// peak in place.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

int64_t proc_field_bytes(const char* path, const std::string& field) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // The colon and the match at position 0 keep a longer field name with the same beginning from
    // being taken.
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream fields(line.substr(field.size() + 1));
      int64_t kib = 0;
      // Skips the padding and stops before the unit: "VmHWM:   2048 kB" reads 2048 and returns
      // 2097152.
      fields >> kib;
      return kib * KIB;
    }
  }
  return 0;
}

int64_t peak_resident_bytes() { return proc_field_bytes("/proc/self/status", "VmHWM"); }

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  // An empty item between commas is kept, while a trailing comma adds none: "1,,2" gives three
  // items and "1,2," gives two.
  for (std::string item; std::getline(stream, item, ',');) items.push_back(item);
  return items;
}

std::string apply_setting(const std::string& setting, int cores) {
  // The library's default, as found before any setting changed it.
  static const int default_threads = at::get_num_threads();
  if (setting == "default") {
    // Brings back the remembered count, so "default" means the same wherever it stands in the list
    // of settings.
    at::set_num_threads(default_threads);
    return "default (" + std::to_string(default_threads) + ")";
  }
  const int threads = setting == "all" ? cores : std::atoi(setting.c_str());
  at::set_num_threads(threads);
  return std::to_string(threads);
}

std::string loaded_blas_name() {
  const std::string library = blas_library();
  // The generic "/blas/" comes last, so a path that also names an OpenBLAS build is reported as
  // that build.
  for (const char* build : {"openblas-openmp", "openblas-pthread", "openblas-serial", "/blas/"}) {
    if (library.find(build) != std::string::npos) {
      return std::string(build) == "/blas/" ? "reference BLAS" : build;
    }
  }
  return "other (" + library + ")";
}

std::string write_reference_wav(const std::string& path, std::vector<float>* samples) {
  const int frames = static_cast<int>(REFERENCE_SECONDS * REFERENCE_RATE);
  samples->assign(static_cast<size_t>(frames), 0.0f);
  double phase = 0.0;
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / REFERENCE_RATE;
    // Adds up the phase sample by sample while the pitch swings between 120 and 160 Hz three times
    // a second; this keeps the wave free of jumps as the frequency changes.
    phase += 2.0 * M_PI * (140.0 + 20.0 * std::sin(2.0 * M_PI * 3.0 * t)) / REFERENCE_RATE;
    double value = 0.0;
    // The five amplitudes add up to about 2.28, so after the factor 0.2 the signal stays within
    // ±0.46 and cannot clip.
    for (int harmonic = 1; harmonic <= 5; ++harmonic) value += std::sin(harmonic * phase) / harmonic;
    (*samples)[static_cast<size_t>(i)] = static_cast<float>(0.2 * value);
  }
  AudioBuffer buffer;
  // The buffer only points at the caller's samples, so the vector must not be resized before the
  // file is written.
  buffer.samples = samples->data();
  buffer.num_samples = frames;
  buffer.sample_rate = REFERENCE_RATE;
  buffer.channels = 1;
  buffer.num_frames = frames;
  audio_write_wav(path.c_str(), &buffer);
  return path;
}

}  // namespace kelm_bench
