// The weight-type table: one archive each of float32, float16 and q8 decoder
// weights, compared on bytes and time per step, whole synthesis, memory and,
// teacher-forced against float32, accuracy.
#pragma once

#include <string>
#include <vector>

#include "stage_timings.h"

namespace kelm_bench {

// Prints the table as Markdown on standard output; `archives` holds the
// float32 archive first, then the others (column titles are their types).
void run_weights_table(const std::vector<std::string>& archives, const BenchInputs& inputs);

}  // namespace kelm_bench
