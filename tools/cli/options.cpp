#include "cli/options.h"

#include <limits>
#include <map>
#include <vector>

#include "kelm_audio.h"

const char* const CLI_USAGE =
    "usage: kelm-tts -m ARCHIVE --vocab FILE (-r REF | --voice FILE) [-o OUT.wav | -o - | "
    "--raw]\n"
    "                [options] [--] [TEXT...]\n"
    "Speaks TEXT (or the text of -f FILE, or standard input) in the voice of a reference\n"
    "recording, as 24 kHz mono speech, written while it is produced.\n"
    "  -m, --model ARCHIVE      weight archive\n"
    "      --vocab FILE         tokenizer vocabulary (JSON)\n"
    "  -r, --ref FILE           reference recording (WAV, FLAC, MP3, Ogg/Opus, M4A, ...); its\n"
    "                           voice is computed once\n"
    "      --voice FILE         a voice saved with --save-voice (instead of -r)\n"
    "      --save-voice FILE    with -r: save the voice to FILE; speaks only if a text is given\n"
    "  -o, --output FILE        write FILE in the format of its extension: .wav .mp3 .opus .ogg\n"
    "                           .aac .flac; '-' writes to standard output (WAV, or --format)\n"
    "      --format NAME        format on standard output: wav, mp3, opus, aac, flac or pcm\n"
    "      --raw                write raw 16-bit little-endian mono 24 kHz PCM to standard output\n"
    "                           (e.g. | aplay -f S16_LE -r 24000 -c 1)\n"
    "  -f, --file FILE          read the text from FILE ('-': standard input)\n"
    "  -l, --language CODE      language of the text (default en); see --list-languages\n"
    "      --list-languages     print the model's language codes and exit\n"
    "      --rate X             speaking rate from 0.25 to 4: 2 speaks twice as fast (default 1)\n"
    "      --speed X            code budget factor: each piece of text gets at most 602/X codes,\n"
    "                           so a large X cuts speech short; it does not change the speaking\n"
    "                           rate (use --rate) (default 1)\n"
    "      --seed N             reproducible output: any number from 0 to 18446744073709551615\n"
    "      --threads N          compute threads, from 1 to 4 x the cores (default: the library's)\n"
    "      --strict             fail when the archive lacks weights (default: warn)\n"
    "  -q, --quiet              print only errors (by default also warnings, on a terminal a\n"
    "                           progress line of pieces, audio, speed and time left, and a\n"
    "                           summary line)\n"
    "  -v, --verbose            also print the library's progress lines\n"
    "      --version            print the version\n"
    "  -h, --help               this help\n"
    "Options take their value as '--opt VALUE' or '--opt=VALUE'; '--' ends the options.\n"
    "Exit status: 0 done, 1 failure, 2 usage error, 130/143 interrupted (the output keeps\n"
    "what was spoken so far).\n";

namespace {

constexpr float MIN_RATE = 0.25f;
constexpr float MAX_RATE = 4.0f;
constexpr float MAX_SPEED = 602.0f;  // one code per piece
constexpr int THREADS_PER_CORE = 4;

// The extensions -o accepts and the formats standard output takes.
const char* const FILE_EXTENSIONS = ".wav .mp3 .opus .ogg .aac .flac";
const char* const DEFAULT_STDOUT_FORMAT = "wav";

// Sets o.format from -o, --format and --raw.
void choose_format(CliOptions& o) {
  if (o.raw) {
    if (!o.format.empty()) throw UsageError("--raw writes raw PCM: drop --format (or use --format pcm)");
    o.format = "pcm";
    return;
  }
  if (o.output == "-") {
    if (o.format.empty()) o.format = DEFAULT_STDOUT_FORMAT;
    if (!kelm_audio_format_content_type(o.format.c_str()))
      throw UsageError("unknown --format '" + o.format + "' (wav, mp3, opus, aac, flac or pcm)");
    return;
  }
  if (!o.format.empty())
    throw UsageError("--format is for '-o -': a file's format follows its extension");
  const char* format = kelm_audio_format_for_path(o.output.c_str());
  if (!format || std::string(format) == "pcm") {
    throw UsageError("-o " + o.output + ": name the file with one of " + FILE_EXTENSIONS +
                     ", or use '-o -' or --raw");
  }
  o.format = format;
}

// -o names one output: a second one is a mistake, not a correction.
void set_output(CliOptions& o, const std::string& name, const std::string& value) {
  if (o.has_output)
    throw UsageError(name + " " + value + ": the output is already " + o.output +
                     " (give one -o)");
  o.output = value;
  o.has_output = true;
}

void check(CliOptions& o) {
  if (o.list_languages) {
    if (o.model.empty() || o.vocab.empty())
      throw UsageError("--list-languages needs -m and --vocab");
    return;
  }
  if (o.model.empty() || o.vocab.empty()) throw UsageError("-m and --vocab are required");
  if (o.reference.empty() == o.voice.empty())
    throw UsageError("give either -r REF.wav or --voice FILE");
  if (!o.save_voice.empty() && o.reference.empty())
    throw UsageError("--save-voice needs -r REF.wav");
  if (o.has_text && !o.text_file.empty())
    throw UsageError("give the text as words or with -f, not both");
  const bool only_saving = !o.save_voice.empty() && !o.has_text && o.text_file.empty();
  if (only_saving) {
    if (!o.output.empty() || o.raw)
      throw UsageError("no text to speak into the output (give a text)");
    return;
  }
  if (o.raw && !o.output.empty()) throw UsageError("--raw writes to standard output: drop -o");
  if (!o.raw && o.output.empty()) throw UsageError("give -o OUT.wav, -o - or --raw");
  choose_format(o);
}

}  // namespace

CommandAction parse_command_line(int argc, char** argv, int cores, CliOptions& o) {
  const std::map<std::string, ValuedOption> valued = {
      {"-m", [&](auto&, auto& v) { o.model = v; }},
      {"--model", [&](auto&, auto& v) { o.model = v; }},
      {"--vocab", [&](auto&, auto& v) { o.vocab = v; }},
      {"-r", [&](auto&, auto& v) { o.reference = v; }},
      {"--ref", [&](auto&, auto& v) { o.reference = v; }},
      {"--voice", [&](auto&, auto& v) { o.voice = v; }},
      {"--save-voice", [&](auto&, auto& v) { o.save_voice = v; }},
      {"-o", [&](auto& n, auto& v) { set_output(o, n, v); }},
      {"--output", [&](auto& n, auto& v) { set_output(o, n, v); }},
      {"--format", [&](auto&, auto& v) { o.format = v; }},
      {"-f", [&](auto&, auto& v) { o.text_file = v; }},
      {"--file", [&](auto&, auto& v) { o.text_file = v; }},
      {"-l", [&](auto&, auto& v) { o.language = v; }},
      {"--language", [&](auto&, auto& v) { o.language = v; }},
      {"--rate",
       [&](auto& n, auto& v) {
         o.rate = static_cast<float>(parse_number(n, v, MIN_RATE, MAX_RATE, true, "from 0.25 to 4"));
       }},
      {"--speed",
       [&](auto& n, auto& v) {
         o.speed = static_cast<float>(parse_number(n, v, 0.0, MAX_SPEED, false, "above 0, up to 602"));
       }},
      {"--seed",
       [&](auto& n, auto& v) {
         o.seed = parse_whole(n, v, 0, std::numeric_limits<uint64_t>::max());
       }},
      {"--threads",
       [&](auto& n, auto& v) {
         o.threads = static_cast<int>(
             parse_whole(n, v, 1, static_cast<uint64_t>(THREADS_PER_CORE * std::max(cores, 1))));
       }},
  };
  const std::map<std::string, FlagOption> flags = {
      {"--raw", [&] { o.raw = true; }},
      {"-q", [&] { o.verbosity = Verbosity::QUIET; }},
      {"--quiet", [&] { o.verbosity = Verbosity::QUIET; }},
      {"-v", [&] { o.verbosity = Verbosity::VERBOSE; }},
      {"--verbose", [&] { o.verbosity = Verbosity::VERBOSE; }},
      {"--strict", [&] { o.strict = true; }},
      {"--list-languages", [&] { o.list_languages = true; }},
  };
  std::vector<std::string> words;
  const CommandAction action = parse_options(argc, argv, valued, flags, words);
  if (action != CommandAction::RUN) return action;
  for (size_t i = 0; i < words.size(); ++i) o.text += (i ? " " : "") + words[i];
  o.has_text = !words.empty();
  check(o);
  return CommandAction::RUN;
}
