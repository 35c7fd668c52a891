// kelm-tts: speaks a text in the voice of a reference recording, writing the
// speech while it is produced. Uses the library's public C interface only.
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/audio_output.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "common/file_problem.h"
#include "kelm.h"
#include "kelm_engine.h"

namespace {

// Shell convention for a run ended by a signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
constexpr int EXIT_SIGNAL_BASE = 128;

// Holds the last signal received, 0 for none. The handler only stores it; write_chunk() polls it
// to stop the synthesis, and speak() derives the exit status from it.
std::atomic<int> g_signal{0};

void remember_signal(int signal) { g_signal = signal; }

struct Failure : std::runtime_error {
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

std::string library_error() {
  const char* e = kelm_get_last_error();
  return e ? e : "unknown error";
}

// What becomes of the library's lines: with -v all are printed; otherwise
// its warnings (not with -q), while its errors are left to the program's own
// message, which says each error once, with the cause the library logged.
struct LibraryLines {
  Verbosity verbosity = Verbosity::NORMAL;
  std::string cause;  // the last failure the library logged, without its module tag
};

// Global so that the address given to the log sink stays valid until main() removes the sink.
LibraryLines g_library_lines;

// A library line that reports a failure: "[module] Failed: CAUSE".
const char* const FAILURE_MARK = "] Failed: ";

// A line is either printed or searched for a cause, so with -v the cause stays empty. Otherwise
// "[model] Failed: no such record" stores "no such record", and a later failure replaces an
// earlier one.
void take_library_line(int level, const char* line, void* data) {
  LibraryLines& lines = *static_cast<LibraryLines*>(data);
  if (lines.verbosity == Verbosity::VERBOSE ||
      (level == KELM_LOG_WARNING && lines.verbosity == Verbosity::NORMAL)) {
    std::fprintf(stderr, "%s\n", line);
  } else if (const char* mark = std::strstr(line, FAILURE_MARK)) {
    lines.cause = mark + std::strlen(FAILURE_MARK);
  }
}

std::string with_cause(const std::string& text, const std::string& cause) {
  return cause.empty() ? text : text + " (" + cause + ")";
}

// The cause of a failed load: a file that cannot be read, else what the library logged.
std::string load_failure_cause(const CliOptions& o) {
  const std::string problem = unreadable_model_file(o.model, o.vocab);
  return problem.empty() ? g_library_lines.cause : problem;
}

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// run() skips this call when it only saves a voice or lists languages, since it could otherwise
// wait on standard input for text nobody needs.
std::string text_to_speak(const CliOptions& o) {
  if (o.has_text) return o.text;
  if (o.text_file.empty() || o.text_file == "-") return read_all(std::cin);
  std::ifstream in(o.text_file, std::ios::binary);
  if (!in) {
    const std::string problem = unreadable_file(o.text_file);
    throw Failure("cannot read " + (problem.empty() ? o.text_file : problem));
  }
  return read_all(in);
}

bool only_white_space(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Warns about (or with --strict refuses) an archive that lacks weights.
void check_weights(bool strict) {
  // Summed over the modules, so that one message covers the whole archive: 700 expected and 690
  // filled reads "lacks 10 of 700 weights".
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
  if (g_library_lines.verbosity != Verbosity::QUIET)
    std::fprintf(stderr, "kelm-tts: warning: %s\n", text.c_str());
}

std::vector<std::string> model_languages() {
  std::vector<std::string> languages;
  for (int i = 0; i < kelm_model_language_count(); ++i) languages.push_back(kelm_model_language(i));
  return languages;
}

// Needs a loaded model, as the known codes come from it. "zh" passes when the model has "zh-cn"; a
// refused code gives a message that lists the known ones, such as "en, de".
void check_language(const std::string& language) {
  const std::vector<std::string> known = model_languages();
  std::string list;
  for (const std::string& code : known) {
    // In any case: the engine takes "EN" as "en".
    if (strcasecmp(code.c_str(), language.c_str()) == 0 ||
        (strcasecmp(language.c_str(), "zh") == 0 && code == "zh-cn"))
      return;
    list += (list.empty() ? "" : ", ") + code;
  }
  throw UsageError("unknown language '" + language + "' (the model knows: " + list + ")");
}

using VoicePtr = std::unique_ptr<KelmVoice, decltype(&kelm_voice_free)>;

// A saved voice file takes precedence over a reference recording. The returned pointer owns the
// voice. Saving happens before any speech, so a failed save ends the run early.
VoicePtr make_voice(const CliOptions& o) {
  VoicePtr voice(
      o.voice.empty() ? kelm_voice_from_audio(o.reference.c_str()) : kelm_voice_load(o.voice.c_str()),
      &kelm_voice_free);
  if (!voice) throw Failure(library_error());
  if (!o.save_voice.empty()) {
    if (kelm_voice_save(voice.get(), o.save_voice.c_str()) != 0) throw Failure(library_error());
    if (o.verbosity != Verbosity::QUIET)
      std::fprintf(stderr, "kelm-tts: saved the voice to %s\n", o.save_voice.c_str());
  }
  return voice;
}

// Where the chunks of a run go, and whether a progress line follows them.
struct Delivery {
  // Held by reference: the output belongs to run() and has to outlive the stream.
  AudioOutput& output;
  bool show_progress;
  ProgressLine progress;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void show_progress(Delivery& delivery) {
  // begin_piece() may run before any audio exists; the line stays hidden until there is some.
  if (delivery.show_progress && delivery.output.seconds() > 0)
    delivery.progress.show(delivery.output.seconds());
}

// Writes each chunk as it arrives; cancels on a signal or a failed write.
int write_chunk(const float* samples, int count, void* data) {
  // Checked before writing, so a chunk that arrives after the signal is dropped and the output
  // ends with the previous one. speak() tells this cancel from a failed write by looking at
  // g_signal.
  if (g_signal != 0) return 1;
  Delivery& delivery = *static_cast<Delivery*>(data);
  if (!delivery.output.write(samples, static_cast<size_t>(count))) return 1;
  show_progress(delivery);
  return 0;
}

void begin_piece(int done, int count, void* data) {
  Delivery& delivery = *static_cast<Delivery*>(data);
  delivery.progress.piece_begins(done, count);
  show_progress(delivery);
}

// ", 5 pieces" for a text the library split, else nothing.
std::string pieces_note(int count) {
  return count > 1 ? ", " + std::to_string(count) + " pieces" : "";
}

std::unique_ptr<AudioOutput> open_output(const CliOptions& o) {
  return std::make_unique<AudioOutput>(o.format, o.raw ? "-" : o.output, 24000);
}

// Outcomes are judged in order: library error, signal, failed write. Only an output that keep()
// accepts replaces the target; otherwise its destructor deletes the temporary file.
int speak(const CliOptions& o, const std::string& text, const KelmVoice* voice,
          AudioOutput& output) {
  KelmSpeakOptions options;
  kelm_speak_options_init(&options);
  // Points into o, which has to outlive the kelm_speak_stream() call.
  options.language = o.language.c_str();
  options.speed = o.speed;
  options.rate = o.rate;
  options.has_seed = o.seed.has_value();
  options.seed = o.seed.value_or(0);
  const auto start = std::chrono::steady_clock::now();
  Delivery delivery{output, o.verbosity == Verbosity::NORMAL && isatty(STDERR_FILENO) == 1,
                    ProgressLine(start)};
  options.on_piece = begin_piece;
  options.on_piece_data = &delivery;
  const int status = kelm_speak_stream(text.c_str(), voice, &options, write_chunk, &delivery);
  const double seconds = seconds_since(start);
  delivery.progress.finish();
  if (status < 0) throw Failure(library_error());
  // Tested whatever the status, so a signal that comes after the last chunk also ends here, with
  // the audio kept but a signal's exit status.
  if (g_signal != 0) {
    if (output.seconds() == 0) {
      std::fprintf(stderr, "kelm-tts: interrupted before any audio\n");
    } else if (output.keep()) {
      std::fprintf(stderr, "kelm-tts: interrupted: %.2f s of audio kept in %s\n",
                   output.seconds(), output.name().c_str());
    } else {
      std::fprintf(stderr, "kelm-tts: interrupted: cannot write %s\n", output.name().c_str());
    }
    return EXIT_SIGNAL_BASE + g_signal;
  }
  // Without a signal, a cancel comes from a failed write in write_chunk(); keep() is then not
  // called.
  if (status == KELM_CANCELLED || !output.keep()) throw Failure("cannot write " + output.name());
  if (o.verbosity != Verbosity::QUIET) {
    std::fprintf(stderr, "%s: %.2f s of audio synthesised in %.2f s%s\n", output.name().c_str(),
                 output.seconds(), seconds, pieces_note(delivery.progress.piece_count()).c_str());
  }
  return 0;
}

// Cheap checks come first: the text is read and the output opened before the model is loaded, so
// an empty text or an unwritable path fails without that wait. The language and voice steps need
// the loaded model and follow it.
int run(const CliOptions& o) {
  g_library_lines.verbosity = o.verbosity;
  kelm_set_log_sink(take_library_line, &g_library_lines);
  if (o.threads > 0 && kelm_set_num_threads(o.threads) != 0) throw Failure(library_error());
  // Saving a voice with no text source given means no speech at all; a text file of "-" still asks
  // for speech from standard input.
  const bool only_saving = !o.save_voice.empty() && !o.has_text && o.text_file.empty();
  const std::string text = only_saving || o.list_languages ? "" : text_to_speak(o);
  if (!only_saving && !o.list_languages && only_white_space(text))
    throw UsageError("no text to speak");
  std::unique_ptr<AudioOutput> output;
  if (!only_saving && !o.list_languages) output = open_output(o);
  // Set after the text is read, so that Ctrl-C still ends a wait on standard input. From here a
  // signal is only remembered, and one that arrives during loading takes effect at the first
  // chunk.
  std::signal(SIGINT, remember_signal);
  std::signal(SIGTERM, remember_signal);

  if (kelm_load(o.model.c_str(), o.vocab.c_str()) != 0)
    throw Failure(with_cause("loading failed: " + library_error(), load_failure_cause(o)));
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
  // run() has returned by now, so its voice is freed before the model is unloaded; the sink goes
  // last, so that lines logged while unloading can still reach it.
  kelm_unload();
  kelm_set_log_sink(nullptr, nullptr);
  return status;
}
