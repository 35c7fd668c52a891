// Running streams beside a newcomer: N streamed requests with a loaded voice
// run in batched steps; once each has delivered its first chunks, a new
// request computes its voice from a WAV, makes its prompt pass and stops at
// its first chunk (its preparation alone). Judges every chunk of the running
// streams against playback that starts with their first chunk.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/model.h"

namespace kelm_bench {

struct NewcomerRun {
  int underruns = 0;                // chunks of the running streams later than playback needed
  double least_margin_seconds = 0;  // smallest lead of a chunk over playback (< 0: late)
  double newcomer_voice_seconds = 0;
  double newcomer_first_audio_seconds = 0;  // from its start, voice included
  double wall_seconds = 0;
};

// `running` streams of `text` with the options `base` (seeds 1 .. running) and, when `with_newcomer`,
// one more request from `wav` (seed running + 1, stopped at its first chunk)
// started after every running stream has delivered two chunks. Each thread uses the caller's thread count.
NewcomerRun run_beside_newcomer(KELMModel& model, const Voice& voice, const std::string& wav,
                                const std::string& text, const SpeakOptions& base, int running,
                                bool with_newcomer);

// The steps of `running` generations (no vocoder) beside the same newcomer,
// started after each has made 20 codes.
struct StepGaps {
  double median_before_seconds = 0;            // between codes before the newcomer began
  double longest_while_preparing_seconds = 0;  // from its start to its first audio
  double longest_began_seconds = 0;            // after the newcomer began
  double newcomer_voice_seconds = 0;
  double newcomer_first_audio_seconds = 0;
};

StepGaps step_gaps_beside_newcomer(KELMModel& model, const Voice& voice, const std::string& wav,
                                   const std::string& text, const SpeakOptions& base,
                                   int running);

// Prints the tables of running streams without and with a newcomer (when
// `with_streams`), and of the running generations' steps beside it.
void print_newcomer_table(KELMModel& model, const Voice& voice, const std::string& wav,
                          const std::string& text, const SpeakOptions& base,
                          const std::vector<int>& running, bool with_streams = true);

}  // namespace kelm_bench
