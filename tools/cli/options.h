// The command line of kelm-tts, parsed and checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/command_line.h"

// How much kelm-tts prints on standard error: errors only (-q); errors,
// warnings, progress and a summary; or also the library's own lines (-v).
enum class Verbosity { QUIET, NORMAL, VERBOSE };

struct CliOptions {
  std::string model, vocab;
  std::string reference;   // -r: a WAV whose voice is computed
  std::string voice;       // --voice: a saved voice file
  std::string save_voice;  // --save-voice
  std::string output;      // -o FILE (its extension names the format) or "-"
  bool has_output = false;
  bool raw = false;        // --raw: PCM to standard output
  std::string format;      // the output's format (kelm_audio.h's names), set by the checks
  std::string text_file;   // -f
  std::string text;        // the words after the options, joined
  bool has_text = false;
  std::string language = "en";
  float speed = 1.0f;
  float rate = 1.0f;
  std::optional<uint64_t> seed;
  int threads = 0;  // 0: the library's default
  Verbosity verbosity = Verbosity::NORMAL;
  bool strict = false;
  bool list_languages = false;
};

// Parses argv into `options`; throws UsageError for anything wrong, with the
// option and its allowed range in the message. `cores` bounds --threads.
CommandAction parse_command_line(int argc, char** argv, int cores, CliOptions& options);

extern const char* const CLI_USAGE;
