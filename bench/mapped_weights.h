// The figures of a mapped weight archive: load time, the first synthesis
// after a load, the memory a second process adds, and the decoder's products
// in the archive's layout against a row-major copy.
#pragma once

#include <string>

#include "stage_timings.h"

namespace kelm_bench {

// The option that makes kelm-bench a second process: it loads the model,
// prints its resident anonymous bytes on standard output and exits.
constexpr const char* CHILD_LOAD_OPTION = "--child-load";

// What the child process does; returns its exit status.
int run_child_load(const std::string& model_path, const std::string& vocab_path);

// Prints the section, with each figure against its goal, at LibTorch's current
// thread setting and at 2 threads for the products. `file_read_seconds` is a
// warm read of the archive, `weight_bytes` the bytes of the model's weights,
// `tts_peak_resident_bytes` the peak measured in kelm_tts at this setting.
void print_mapped_weights(const BenchInputs& inputs, double file_read_seconds, int64_t weight_bytes,
                          int64_t tts_peak_resident_bytes);

}  // namespace kelm_bench
