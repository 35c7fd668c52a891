// Synthesis: reference voice + text -> 24 kHz speech.
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "audio_io/audio_io.h"
#include "kelm.h"
#include "kelm/errors.h"
#include "kelm/model.h"
#include "kelm/pipeline_stages.h"

namespace {

constexpr float CODE_BUDGET_AT_SPEED_1 = 602.0f;
constexpr int MIN_CODES = 3;
// Text positions: start + tokens + end must fit the decoder's 404 rows.
constexpr int MAX_TEXT_TOKENS = 402;
// Both passes feed start + codes (+ stop) through 608 audio positions.
constexpr int MAX_CODE_BUDGET = 606;
// Longest reference accepted. The speaker path reads all of it, at about 4 MB
// of working memory per second, and the file's header alone decides the
// duration: a few kilobytes of samples declared at 1 Hz would otherwise claim
// gigabytes.
constexpr double MAX_REFERENCE_SECONDS = 300.0;

// Thrown for a request that fails with a specific error text.
struct RequestError {
  std::string text;
};

// Budget of audio codes for `speed`: trunc(602 / speed) in single precision,
// capped to what the decoder's audio positions can hold.
int code_budget(float speed) {
  char text[160];
  if (!std::isfinite(speed) || speed <= 0.0f) {
    snprintf(text, sizeof text, "Invalid speed: %g (must be a positive finite number)",
             static_cast<double>(speed));
    throw RequestError{text};
  }
  const float budget = CODE_BUDGET_AT_SPEED_1 / speed;
  if (!(budget < static_cast<float>(std::numeric_limits<int>::max()))) {
    snprintf(text, sizeof text, "Invalid speed: %g (too small: 602 / speed must fit a 32-bit int)",
             static_cast<double>(speed));
    throw RequestError{text};
  }
  return std::min(static_cast<int>(budget), MAX_CODE_BUDGET);
}

// The reference recording as a mono float tensor; channels are averaged.
at::Tensor read_reference(const char* path, int* sample_rate) {
  AudioBuffer buf;
  if (audio_read_wav(path, &buf) != 0) {
    throw RequestError{std::string("Failed to read: ") + path};
  }
  std::unique_ptr<AudioBuffer, decltype(&audio_free)> owned(&buf, &audio_free);
  const double seconds = static_cast<double>(buf.num_frames) / buf.sample_rate;
  if (seconds > MAX_REFERENCE_SECONDS) {
    char message[128];
    snprintf(message, sizeof message, "Reference too long: %.1f s (at most %.0f s)", seconds,
             MAX_REFERENCE_SECONDS);
    throw RequestError{message};
  }
  *sample_rate = buf.sample_rate;
  const at::Tensor interleaved =
      torch::from_blob(buf.samples, {buf.num_frames, std::max(buf.channels, 1)}, torch::kFloat);
  return buf.channels > 1 ? interleaved.mean(1) : interleaved.reshape({-1}).clone();
}

at::Tensor text_tokens(const KELMModel& model, const char* text, const char* language) {
  const std::vector<int32_t> ids = tokenizer_encode(model.tokenizer, text, language);
  if (ids.empty()) throw RequestError{"Tokenize failed"};
  if (ids.size() > static_cast<size_t>(MAX_TEXT_TOKENS)) {
    char message[128];
    snprintf(message, sizeof message, "Text too long: %zu tokens (at most %d per call)", ids.size(),
             MAX_TEXT_TOKENS);
    throw RequestError{message};
  }
  at::Tensor tokens = torch::zeros({1, static_cast<int64_t>(ids.size())}, torch::kLong);
  auto access = tokens.accessor<int64_t, 2>();
  for (size_t j = 0; j < ids.size(); ++j) access[0][j] = ids[j];
  return tokens;
}

float* copy_to_malloc(const at::Tensor& wav, int* count) {
  const at::Tensor samples = wav.squeeze().contiguous();
  const int n = static_cast<int>(wav.size(2));
  float* buffer = static_cast<float*>(malloc(static_cast<size_t>(std::max(n, 1)) * sizeof(float)));
  if (!buffer) {
    char message[96];
    snprintf(message, sizeof message, "Out of memory for %d output samples", n);
    throw RequestError{message};
  }
  memcpy(buffer, samples.data_ptr<float>(), static_cast<size_t>(n) * sizeof(float));
  *count = n;
  return buffer;
}

float* synthesize(KELMModel& model, const char* text, const char* ref_wav_path,
                  const char* language, int* out_num_samples, float speed) {
  const auto start = std::chrono::steady_clock::now();
  const int budget = code_budget(speed);
  torch::AutoGradMode no_grad(false);

  int rate = 0;
  const at::Tensor ref = read_reference(ref_wav_path, &rate);
  const at::Tensor cond = conditioning_latents(model, ref, rate);
  const at::Tensor spk = speaker_embedding(model, ref, rate);
  const at::Tensor tokens = text_tokens(model, text, language);

  const at::Tensor codes = model.gpt_decoder->generate(cond, tokens, TEMPERATURE, TOP_K, TOP_P,
                                                       REPETITION_PENALTY, budget);
  if (codes.size(1) < MIN_CODES) throw RequestError{"Too few codes"};
  const at::Tensor latents = model.gpt_decoder->extract_latents(cond, tokens, codes);
  const at::Tensor wav = model.hifi_decoder->forward(latents, spk);

  int count = 0;
  float* buffer = copy_to_malloc(wav, &count);
  *out_num_samples = count;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  fprintf(stderr, "[kelm] Done: %d samples (%.2f sec audio) in %.2f sec\n", count,
          static_cast<double>(static_cast<float>(count) / static_cast<float>(OUTPUT_RATE)),
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e9);
  return buffer;
}

}  // namespace

extern "C" KELM_API float* kelm_tts(const char* text, const char* ref_wav_path,
                                    const char* language, int* out_num_samples, float speed) {
  KELMModel* model = kelm_current_model();
  if (!model || !model->loaded) {
    set_error("Not loaded");
    return nullptr;
  }
  if (!text || !ref_wav_path || !language || !out_num_samples) {
    set_error("Bad args");
    return nullptr;
  }
  *out_num_samples = 0;
  return kelm_guard("Synthesis failed", static_cast<float*>(nullptr), [&]() -> float* {
    try {
      return synthesize(*model, text, ref_wav_path, language, out_num_samples, speed);
    } catch (const RequestError& e) {
      set_error("%s", e.text.c_str());
      return nullptr;
    }
  });
}

extern "C" KELM_API int kelm_tts_to_file(const char* text, const char* ref_wav_path,
                                         const char* language, const char* out_wav_path,
                                         float speed) {
  int count = 0;
  float* samples = kelm_tts(text, ref_wav_path, language, &count, speed);
  if (!samples) return -1;
  AudioBuffer buf;
  buf.samples = samples;
  buf.num_samples = count;
  buf.sample_rate = OUTPUT_RATE;
  buf.channels = 1;
  buf.num_frames = count;
  const int result = audio_write_wav(out_wav_path, &buf);
  free(samples);
  return result;
}
