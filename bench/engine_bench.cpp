// Benchmark of the synthesis engine: time to first audio of streamed requests
// (with a loaded voice and from a WAV), underruns against real-time playback,
// the first chunk lengths tried, whole synthesis with a voice against kelm_tts,
// and underruns of running streams while a newcomer is prepared.
//
// usage: kelm-engine-bench [--model PATH] [--vocab PATH] [--threads default,2]
//                          [--repeats N] [--codes N] [--text TEXT]
//                          [--running 2,4] [--rate R]
//                          [--parts all|newcomer|newcomer-steps|chunks]
// --parts chunks prints only the table of chunk cuts (streams with a loaded voice).
// --rate is the speaking rate of the newcomer table's requests: below 1 each
// code holds more audio, which leaves slack to lose on a machine of few cores.
// The model and vocabulary default to $KELM_TEST_MODEL and $KELM_TEST_VOCAB.
// Diagnostic lines of the library are dropped (a log sink), the table goes to
// standard output.
#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "engine/pipeline_stages.h"
#include "engine/request.h"
#include "gpt_decoder/kv_cache.h"
#include "kelm.h"
#include "kelm/voice_handle.h"
#include "kelm_engine.h"
#include "stream_newcomer.h"

using namespace kelm_bench;

namespace {

// About 40 text tokens with the demo vocabulary.
constexpr const char* DEFAULT_TEXT =
    "Hello there, this is a typical sentence that an assistant might say.";
// 215 codes: about 10 s of audio.
constexpr int DEFAULT_CODES = 215;

struct Options {
  std::string model, vocab, text = DEFAULT_TEXT;
  std::vector<std::string> settings = {"default", "2"};
  int repeats = 3;
  int codes = DEFAULT_CODES;
  std::vector<int> running = {2, 4};  // streams already running when a newcomer joins
  float newcomer_rate = 1.0f;
  bool newcomer_only = false;
  bool streams_beside_newcomer = true;  // the streamed table of the newcomer part
  bool chunks_only = false;             // only the table of chunk cuts
};

std::vector<int> counts(const std::string& list) {
  std::vector<int> result;
  for (const std::string& item : split_list(list)) result.push_back(std::max(1, std::atoi(item.c_str())));
  return result;
}

Options parse_options(int argc, char** argv) {
  Options o;
  o.model = env_or_empty("KELM_TEST_MODEL");
  o.vocab = env_or_empty("KELM_TEST_VOCAB");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--model")
      o.model = value;
    else if (arg == "--vocab")
      o.vocab = value;
    else if (arg == "--threads")
      o.settings = split_list(value);
    else if (arg == "--repeats")
      o.repeats = std::max(1, std::atoi(value.c_str()));
    else if (arg == "--codes")
      o.codes = std::max(20, std::atoi(value.c_str()));
    else if (arg == "--text")
      o.text = value;
    else if (arg == "--running")
      o.running = counts(value);
    else if (arg == "--rate")
      o.newcomer_rate = std::strtof(value.c_str(), nullptr);
    else if (arg == "--parts" && (value == "all" || value == "newcomer" ||
                                  value == "newcomer-steps" || value == "chunks")) {
      o.newcomer_only = value == "newcomer" || value == "newcomer-steps";
      o.streams_beside_newcomer = value != "newcomer-steps";
      o.chunks_only = value == "chunks";
    } else
      throw std::invalid_argument("unknown option " + arg);
  }
  if (o.model.empty() || o.vocab.empty()) {
    throw std::invalid_argument("give --model and --vocab (or KELM_TEST_MODEL / KELM_TEST_VOCAB)");
  }
  return o;
}

// What one streamed request showed.
struct StreamRun {
  double first_audio_seconds = 0;
  double total_seconds = 0;
  double audio_seconds = 0;
  int chunks = 0;
  double first_chunk_frames = 0;
  int underruns = 0;  // chunks that came after playback needed them
  double worst_late_seconds = 0;
};

// Streams one request and judges each chunk's arrival against playback that
// starts with the first chunk.
StreamRun stream_once(KELMModel& model, const Voice& voice, const SpeakOptions& options,
                      const std::string& text, ChunkPolicy policy) {
  StreamRun run;
  const Clock::time_point start = Clock::now();
  size_t samples_before = 0;
  const ChunkSink sink = [&](const float*, size_t count) {
    const double now = kelm_bench::seconds_since(start);
    if (run.chunks == 0) {
      run.first_audio_seconds = now;
      run.first_chunk_frames = static_cast<double>(count) / HIFI_SAMPLES_PER_FRAME;
    }
    const double needed =
        run.first_audio_seconds + static_cast<double>(samples_before) / OUTPUT_RATE;
    if (now > needed + 1e-3) {
      ++run.underruns;
      run.worst_late_seconds = std::max(run.worst_late_seconds, now - needed);
    }
    samples_before += count;
    ++run.chunks;
    return true;
  };
  speak_streamed(model, voice, text, options, sink, {}, policy);
  run.total_seconds = kelm_bench::seconds_since(start);
  run.audio_seconds = static_cast<double>(samples_before) / OUTPUT_RATE;
  return run;
}

// Medians of several streamed runs (underruns: the largest count).
StreamRun stream_median(KELMModel& model, const Voice& voice, const SpeakOptions& options,
                        const std::string& text, ChunkPolicy policy, int repeats) {
  std::vector<double> first, total, first_frames;
  StreamRun result;
  for (int i = 0; i < repeats; ++i) {
    const StreamRun run = stream_once(model, voice, options, text, policy);
    first.push_back(run.first_audio_seconds);
    total.push_back(run.total_seconds);
    first_frames.push_back(run.first_chunk_frames);
    result.audio_seconds = run.audio_seconds;
    result.chunks = run.chunks;
    result.underruns = std::max(result.underruns, run.underruns);
    result.worst_late_seconds = std::max(result.worst_late_seconds, run.worst_late_seconds);
  }
  result.first_audio_seconds = median(first);
  result.total_seconds = median(total);
  result.first_chunk_frames = median(first_frames);
  return result;
}

// First audio of a request whose voice is computed from a WAV inside it.
double first_audio_from_wav(KELMModel& model, const std::string& wav, const SpeakOptions& options,
                            const std::string& text, int repeats) {
  return median_seconds(repeats, [&] {
    const Voice voice = voice_from_wav(model, wav, ReferenceMessages::DETAILED);
    speak_streamed(model, voice, text, options, [](const float*, size_t) { return false; });
  });
}

// Codes a first chunk of `frames` waits for: the latent rows its frames and
// right context read, and the codes after them whose frames are not final yet.
int codes_for_first_chunk(int64_t frames) {
  constexpr int codes_without_frame = 3;
  return static_cast<int>(
             stretch_source_row(frames + HIFI_RIGHT_REACH_FRAMES - 1, HIFI_FRAMES_PER_LATENT)) +
         1 + codes_without_frame;
}

// Where the time to first audio goes: the prompt pass (with the voice's
// prefix and over the whole prompt), the steps before the first chunk, and
// the vocoder pass of that chunk.
void first_audio_breakdown(KELMModel& model, const Voice& voice, const Options& o) {
  torch::NoGradGuard no_grad;
  GPTDecoderImpl& decoder = *model.gpt_decoder;
  const at::Tensor tokens = text_tokens(model, o.text, "en");
  const double prefixed = median_seconds(o.repeats, [&] {
    KVCache cache;
    kv_cache_start_with(cache, *voice.prompt_prefix);
    decoder.run_transformer(decoder.text_prompt(tokens), &cache);
  });
  const double whole = median_seconds(o.repeats, [&] {
    KVCache cache;
    decoder.run_transformer(decoder.prompt(voice.conditioning, tokens), &cache);
  });
  std::vector<double> code_times;
  const Clock::time_point start = Clock::now();
  const int steps = codes_for_first_chunk(MIN_CHUNK_FRAMES) + 8;
  SamplingSettings settings{TEMPERATURE, TOP_K,   TOP_P, REPETITION_PENALTY, steps,
                            at::make_generator<at::CPUGeneratorImpl>(1)};
  decoder.generate_with_latents(
      voice.conditioning, tokens, settings,
      [&](int, const at::Tensor&) {
        code_times.push_back(kelm_bench::seconds_since(start));
        return true;
      },
      voice.prompt_prefix.get());
  const double step = (code_times.back() - code_times.front()) /
                      static_cast<double>(code_times.size() - 1);
  std::printf("prompt pass: %.0f ms with the voice's prefix, %.0f ms over the whole prompt; "
              "decoder step %.1f ms\n",
              1e3 * prefixed, 1e3 * whole, 1e3 * step);
  for (const int64_t frames : {MIN_CHUNK_FRAMES, int64_t{16}, int64_t{24}}) {
    const int64_t pass_frames = frames + HIFI_RIGHT_REACH_FRAMES;
    const at::Tensor x = torch::randn({1, 1024, pass_frames});
    const double vocoder = median_seconds(
        o.repeats, [&] { model.hifi_decoder->generate(x, voice.speaker); });
    const int codes = codes_for_first_chunk(frames);
    std::printf("first chunk of %ld frames: %d codes, vocoder pass over %ld frames %.0f ms; "
                "prompt + %d steps + vocoder = %.3f s\n",
                static_cast<long>(frames), codes, static_cast<long>(pass_frames), 1e3 * vocoder,
                codes - 1, prefixed + (codes - 1) * step + vocoder);
  }
}

void run_setting(const std::string& setting, const Options& o, const std::string& wav) {
  KELMModel& model = *kelm_current_model();
  const std::string name = apply_setting(setting, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  const float speed = CODE_BUDGET_AT_SPEED_1 / static_cast<float>(o.codes);
  SpeakOptions options;
  options.speed = speed;
  options.seed = 1;
  SpeakOptions newcomer_options = options;
  newcomer_options.rate = o.newcomer_rate;

  Voice voice;
  if (o.newcomer_only) {
    voice = voice_from_wav(model, wav, ReferenceMessages::DETAILED);
    std::printf("\n## LibTorch threads: %s\n", name.c_str());
    print_newcomer_table(model, voice, wav, o.text, newcomer_options, o.running,
                         o.streams_beside_newcomer);
    return;
  }
  const Clock::time_point preparing = Clock::now();
  prepare_streaming(model);
  const double prepared_seconds = kelm_bench::seconds_since(preparing);
  const double voice_seconds = median_seconds(
      o.repeats, [&] { voice = voice_from_wav(model, wav, ReferenceMessages::DETAILED); });
  std::printf("\n## LibTorch threads: %s\n\n", name.c_str());
  std::printf("streams prepared (as kelm-server does): %.3f s\n", prepared_seconds);
  std::printf("voice from a 6 s WAV: %.3f s\n", voice_seconds);
  if (!o.chunks_only) {
    std::printf("first audio from the WAV (voice computed in the request): %.3f s\n",
                first_audio_from_wav(model, wav, options, o.text, o.repeats));
    first_audio_breakdown(model, voice, o);
  }
  std::printf(
      "\n| chunks | first chunk (frames) | first audio (s) | whole stream (s) | audio (s) | "
      "chunks | underruns | latest chunk late by (s) |\n|---|---|---|---|---|---|---|---|\n");
  const ChunkPolicy speed_cut;
  for (const ChunkPolicy policy : {speed_cut, ChunkPolicy{16, true}, SEEDED_CHUNKS,
                                   ChunkPolicy{24, false, 2.0}, ChunkPolicy{24, false}}) {
    const StreamRun r = stream_median(model, voice, options, o.text, policy, o.repeats);
    char name[96];
    if (policy.follow_speed)
      snprintf(name, sizeof name, "from the speed, first >= %ld%s",
               static_cast<long>(policy.first_frames),
               policy.first_frames == speed_cut.first_frames ? " (without a seed)" : "");
    else
      snprintf(name, sizeof name, "fixed, first %ld, growth %g%s",
               static_cast<long>(policy.first_frames), policy.growth,
               policy.growth == SEEDED_CHUNKS.growth ? " (seeded)" : "");
    std::printf("| %s | %.0f | %.3f | %.2f | %.2f | %d | %d | %.3f |\n", name,
                r.first_chunk_frames, r.first_audio_seconds, r.total_seconds, r.audio_seconds,
                r.chunks, r.underruns, r.worst_late_seconds);
  }
  if (o.chunks_only) return;

  // Whole synthesis, same default-generator state: kelm_tts recomputes the
  // voice and runs the second decoder pass; a loaded voice needs neither.
  int count = 0;
  const double tts = median_seconds(o.repeats, [&] {
    torch::manual_seed(1);
    free(kelm_tts(o.text.c_str(), wav.c_str(), "en", &count, speed));
  });
  SpeakOptions unseeded = options;
  unseeded.seed.reset();
  size_t spoken = 0;
  const double with_voice = median_seconds(o.repeats, [&] {
    torch::manual_seed(1);
    spoken = speak(model, voice, o.text, unseeded).size();
  });
  std::printf(
      "\nwhole synthesis, %.2f s of audio: kelm_tts %.2f s, loaded voice %.2f s "
      "(%.2f of kelm_tts; %zu vs %d samples)\n",
      static_cast<double>(count) / OUTPUT_RATE, tts, with_voice, with_voice / tts, spoken, count);
  print_newcomer_table(model, voice, wav, o.text, newcomer_options, o.running,
                         o.streams_beside_newcomer);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse_options(argc, argv);
    kelm_set_log_sink([](int, const char*, void*) {}, nullptr);
    if (kelm_load(o.model.c_str(), o.vocab.c_str()) != 0) {
      throw std::runtime_error(std::string("kelm_load failed: ") + kelm_get_last_error());
    }
    std::vector<float> samples;
    const std::string wav = write_reference_wav(
        "/tmp/kelm-engine-bench-" + std::to_string(getpid()) + ".wav", &samples);
    const size_t tokens =
        tokenizer_encode_quietly(kelm_current_model()->tokenizer, o.text, "en").size();
    std::printf("# Engine: \"%s\" (%zu text tokens), at most %d codes, medians of %d\n",
                o.text.c_str(), tokens, o.codes, o.repeats);
    for (const std::string& setting : o.settings) run_setting(setting, o, wav);
    std::remove(wav.c_str());
    kelm_unload();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kelm-engine-bench: %s\n", error.what());
    return 1;
  }
}
