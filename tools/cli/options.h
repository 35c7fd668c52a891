// The command line of kelm-tts, parsed and checked.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

struct CliOptions {
  std::string model, vocab;
  std::string reference;   // -r: a WAV whose voice is computed
  std::string voice;       // --voice: a saved voice file
  std::string save_voice;  // --save-voice
  std::string output;      // -o FILE.wav or "-"
  bool raw = false;        // --raw: PCM to standard output
  std::string text_file;   // -f
  std::string text;        // the words after the options, joined
  bool has_text = false;
  std::string language = "en";
  float speed = 1.0f;
  float rate = 1.0f;
  std::optional<uint64_t> seed;
  int threads = 0;  // 0: the library's default
  bool quiet = false;
  bool strict = false;
  bool list_languages = false;
};

// A usage error: the message, printed with a hint at --help, exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the command line asks for, or a reason to stop.
enum class CliAction { RUN, HELP, VERSION };

// Parses argv into `options`; throws UsageError for anything wrong, with the
// option and its allowed range in the message. `cores` bounds --threads.
CliAction parse_command_line(int argc, char** argv, int cores, CliOptions& options);

extern const char* const CLI_USAGE;
