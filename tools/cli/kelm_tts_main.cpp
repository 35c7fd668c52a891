// kelm-tts: speaks a text in the voice of a reference recording, writing the
// speech while it is produced. Uses the library's public C interface only.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/audio_output.h"
#include "cli/options.h"
#include "kelm.h"
#include "kelm_engine.h"

namespace {

constexpr int EXIT_SIGNAL_BASE = 128;

std::atomic<int> g_signal{0};

void remember_signal(int signal) { g_signal = signal; }

struct Failure : std::runtime_error {
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

std::string library_error() {
  const char* e = kelm_get_last_error();
  return e ? e : "unknown error";
}

void print_line(int level, const char* line, void* quiet) {
  if (*static_cast<bool*>(quiet) && level == KELM_LOG_INFO) return;
  std::fprintf(stderr, "%s\n", line);
}

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text_to_speak(const CliOptions& o) {
  if (o.has_text) return o.text;
  if (o.text_file.empty() || o.text_file == "-") return read_all(std::cin);
  std::ifstream in(o.text_file, std::ios::binary);
  if (!in) throw Failure("cannot read " + o.text_file);
  return read_all(in);
}

bool only_white_space(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Warns about (or with --strict refuses) an archive that lacks weights.
void check_weights(bool strict) {
  int expected_total = 0, filled_total = 0;
  for (int i = 0; i < kelm_model_module_count(); ++i) {
    int expected = 0, filled = 0;
    kelm_model_module(i, nullptr, &expected, &filled);
    expected_total += expected;
    filled_total += filled;
  }
  if (filled_total >= expected_total) return;
  const std::string text = "the archive lacks " + std::to_string(expected_total - filled_total) +
                           " of " + std::to_string(expected_total) +
                           " weights: the speech will be noise";
  if (strict) throw Failure(text + " (--strict)");
  std::fprintf(stderr, "kelm-tts: warning: %s\n", text.c_str());
}

std::vector<std::string> model_languages() {
  std::vector<std::string> languages;
  for (int i = 0; i < kelm_model_language_count(); ++i) languages.push_back(kelm_model_language(i));
  return languages;
}

void check_language(const std::string& language) {
  const std::vector<std::string> known = model_languages();
  std::string list;
  for (const std::string& code : known) {
    if (code == language || (language == "zh" && code == "zh-cn")) return;
    list += (list.empty() ? "" : ", ") + code;
  }
  throw UsageError("unknown language '" + language + "' (the model knows: " + list + ")");
}

using VoicePtr = std::unique_ptr<KelmVoice, decltype(&kelm_voice_free)>;

VoicePtr make_voice(const CliOptions& o) {
  VoicePtr voice(
      o.voice.empty() ? kelm_voice_from_audio(o.reference.c_str()) : kelm_voice_load(o.voice.c_str()),
      &kelm_voice_free);
  if (!voice) throw Failure(library_error());
  if (!o.save_voice.empty()) {
    if (kelm_voice_save(voice.get(), o.save_voice.c_str()) != 0) throw Failure(library_error());
    if (!o.quiet) std::fprintf(stderr, "kelm-tts: saved the voice to %s\n", o.save_voice.c_str());
  }
  return voice;
}

// Writes each chunk as it arrives; cancels on a signal or a failed write.
int write_chunk(const float* samples, int count, void* output) {
  if (g_signal != 0) return 1;
  return static_cast<AudioOutput*>(output)->write(samples, static_cast<size_t>(count)) ? 0 : 1;
}

std::unique_ptr<AudioOutput> open_output(const CliOptions& o) {
  return std::make_unique<AudioOutput>(o.format, o.raw ? "-" : o.output, 24000);
}

int speak(const CliOptions& o, const std::string& text, const KelmVoice* voice,
          AudioOutput& output) {
  KelmSpeakOptions options;
  kelm_speak_options_init(&options);
  options.language = o.language.c_str();
  options.speed = o.speed;
  options.rate = o.rate;
  options.has_seed = o.seed.has_value();
  options.seed = o.seed.value_or(0);
  const auto start = std::chrono::steady_clock::now();
  const int status = kelm_speak_stream(text.c_str(), voice, &options, write_chunk, &output);
  const bool closed = output.close();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status < 0) throw Failure(library_error());
  if (g_signal != 0) {
    std::fprintf(stderr, "kelm-tts: interrupted: %.2f s of audio kept in %s\n", output.seconds(),
                 output.name().c_str());
    return EXIT_SIGNAL_BASE + g_signal;
  }
  if (status == KELM_CANCELLED || !closed) throw Failure("cannot write " + output.name());
  std::fprintf(stderr, "%s: %.2f s of audio synthesised in %.2f s\n", output.name().c_str(),
               output.seconds(), seconds);
  return 0;
}

int run(const CliOptions& o) {
  bool quiet = o.quiet;
  kelm_set_log_sink(print_line, &quiet);
  if (o.threads > 0 && kelm_set_num_threads(o.threads) != 0) throw Failure(library_error());
  const bool only_saving = !o.save_voice.empty() && !o.has_text && o.text_file.empty();
  const std::string text = only_saving || o.list_languages ? "" : text_to_speak(o);
  if (!only_saving && !o.list_languages && only_white_space(text))
    throw UsageError("no text to speak");
  std::unique_ptr<AudioOutput> output;
  if (!only_saving && !o.list_languages) output = open_output(o);
  std::signal(SIGINT, remember_signal);
  std::signal(SIGTERM, remember_signal);

  if (kelm_load(o.model.c_str(), o.vocab.c_str()) != 0)
    throw Failure("loading failed: " + library_error());
  check_weights(o.strict);
  if (o.list_languages) {
    for (const std::string& code : model_languages()) std::printf("%s\n", code.c_str());
    return 0;
  }
  check_language(o.language);
  const VoicePtr voice = make_voice(o);
  return only_saving ? 0 : speak(o, text, voice.get(), *output);
}

}  // namespace

int main(int argc, char** argv) {
  CliOptions options;
  const int status = run_program(
      "kelm-tts", CLI_USAGE,
      [&] {
        return parse_command_line(argc, argv, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)),
                                  options);
      },
      [&] { return run(options); });
  kelm_unload();
  kelm_set_log_sink(nullptr, nullptr);
  return status;
}
