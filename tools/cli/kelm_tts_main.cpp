// kelm-tts: speaks a text in the voice of a reference recording into a WAV file.
#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_io/audio_io.h"
#include "cli/text_pieces.h"
#include "kelm.h"

namespace {

constexpr int OUTPUT_RATE = 24000;
constexpr size_t MAX_PIECE_BYTES = 200;  // about what one call's code budget can speak
constexpr int PAUSE_SAMPLES = OUTPUT_RATE / 4;

struct Options {
  std::string model, vocab, ref, output, text, language = "en";
  float speed = 1.0f;
  bool has_seed = false;
  uint64_t seed = 0;
  int threads = 0;
};

const char* const USAGE =
    "usage: kelm-tts -m ARCHIVE --vocab FILE -r REF.wav -o OUT.wav [options] [TEXT]\n"
    "Speaks TEXT (or standard input) in the voice of REF.wav, 24 kHz mono.\n"
    "  -m, --model ARCHIVE    weight archive\n"
    "      --vocab FILE       tokenizer vocabulary (JSON)\n"
    "  -r, --ref WAV          reference recording (16-bit PCM WAV)\n"
    "  -l, --language CODE    language code (default en)\n"
    "  -o, --output WAV       output file\n"
    "      --speed X          speed factor (default 1.0)\n"
    "      --seed N           seed the random generator for reproducible output\n"
    "      --threads N        number of compute threads\n"
    "  -h, --help             this help\n";

[[noreturn]] void fail_usage(const std::string& message) {
  fprintf(stderr, "kelm-tts: %s\n%s", message.c_str(), USAGE);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail_usage("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      fputs(USAGE, stdout);
      std::exit(0);
    } else if (arg == "-m" || arg == "--model") {
      o.model = value();
    } else if (arg == "--vocab") {
      o.vocab = value();
    } else if (arg == "-r" || arg == "--ref") {
      o.ref = value();
    } else if (arg == "-l" || arg == "--language") {
      o.language = value();
    } else if (arg == "-o" || arg == "--output") {
      o.output = value();
    } else if (arg == "--speed") {
      o.speed = std::strtof(value().c_str(), nullptr);
    } else if (arg == "--seed") {
      o.has_seed = true;
      o.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (arg == "--threads") {
      o.threads = std::atoi(value().c_str());
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail_usage("unknown option " + arg);
    } else {
      words.push_back(arg);
    }
  }
  for (size_t i = 0; i < words.size(); ++i) o.text += (i ? " " : "") + words[i];
  if (o.model.empty() || o.vocab.empty() || o.ref.empty() || o.output.empty()) {
    fail_usage("-m, --vocab, -r and -o are required");
  }
  return o;
}

int fail(const char* what) {
  const char* error = kelm_get_last_error();
  fprintf(stderr, "kelm-tts: %s: %s\n", what, error ? error : "unknown error");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.text.empty()) {
    o.text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  const std::vector<std::string> pieces = split_text(o.text, MAX_PIECE_BYTES);
  if (pieces.empty()) fail_usage("no text to speak");
  if (o.threads > 0) at::set_num_threads(o.threads);
  if (o.has_seed) torch::manual_seed(o.seed);

  if (kelm_load(o.model.c_str(), o.vocab.c_str()) != 0) return fail("loading failed");
  std::vector<float> speech;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < pieces.size(); ++i) {
    fprintf(stderr, "kelm-tts: piece %zu/%zu: %s\n", i + 1, pieces.size(), pieces[i].c_str());
    int count = 0;
    float* samples = kelm_tts(pieces[i].c_str(), o.ref.c_str(), o.language.c_str(), &count, o.speed);
    if (!samples) {
      kelm_unload();
      return fail("synthesis failed");
    }
    if (i > 0) speech.insert(speech.end(), PAUSE_SAMPLES, 0.0f);
    speech.insert(speech.end(), samples, samples + count);
    free(samples);
  }
  kelm_unload();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  AudioBuffer buf;
  buf.samples = speech.data();
  buf.num_samples = static_cast<int32_t>(speech.size());
  buf.sample_rate = OUTPUT_RATE;
  buf.channels = 1;
  buf.num_frames = buf.num_samples;
  if (audio_write_wav(o.output.c_str(), &buf) != 0) {
    fprintf(stderr, "kelm-tts: cannot write %s\n", o.output.c_str());
    return 1;
  }
  printf("%s: %.2f s of audio synthesised in %.2f s\n", o.output.c_str(),
         static_cast<double>(speech.size()) / OUTPUT_RATE, seconds);
  return 0;
}
