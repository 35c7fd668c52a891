// Synthesis of the eight specified functions: reference voice + text -> 24 kHz speech.
#include <torch/torch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio_io/audio_io.h"
#include "diagnostics/log.h"
#include "engine/engine.h"
#include "engine/pipeline_stages.h"
#include "engine/request.h"
#include "gpt_decoder/compute_turns.h"
#include "kelm.h"
#include "kelm/errors.h"

namespace {

float* copy_to_malloc(const at::Tensor& samples, int* count) {
  const int n = static_cast<int>(samples.numel());
  // At least one float is requested, so empty audio still gives a non-null pointer and null is
  // left to mean failure. The memory comes from malloc because the receiver releases it with free,
  // as kelm_tts_to_file does.
  float* buffer = static_cast<float*>(malloc(static_cast<size_t>(std::max(n, 1)) * sizeof(float)));
  if (!buffer) {
    char message[96];
    snprintf(message, sizeof message, "Out of memory for %d output samples", n);
    throw RequestError{message};
  }
  // The tensor returned by contiguous() lives until the end of this statement, so its data pointer
  // stays valid during the copy.
  memcpy(buffer, samples.contiguous().data_ptr<float>(), static_cast<size_t>(n) * sizeof(float));
  *count = n;
  return buffer;
}

float* synthesize(KELMModel& model, const char* text, const char* ref_wav_path,
                  const char* language, int* out_num_samples, float speed) {
  const auto start = std::chrono::steady_clock::now();
  code_budget(speed);  // a bad speed fails before any work
  torch::NoGradGuard no_grad;
  const Voice voice = voice_from_wav(model, ref_wav_path, ReferenceMessages::PLAIN);
  const at::Tensor samples = speak_one_call(model, voice, text, language, speed);
  int count = 0;
  // The caller's count is written only after this copy succeeds, so an exception leaves it at the
  // 0 set by kelm_tts.
  float* buffer = copy_to_malloc(samples, &count);
  *out_num_samples = count;
  log_line("[kelm] Done: %d samples (%.2f sec audio) in %.2f sec\n", count,
           static_cast<double>(static_cast<float>(count) / static_cast<float>(OUTPUT_RATE)),
           seconds_since(start));
  return buffer;
}

}  // namespace

extern "C" KELM_API float* kelm_tts(const char* text, const char* ref_wav_path,
                                    const char* language, int* out_num_samples, float speed) {
  const kelm_batch::IdleTeamRelease idle_team;
  KELMModel* model = kelm_current_model();
  // The pointer alone is not enough: a model still being loaded is already visible through
  // kelm_current_model.
  if (!model || !model->loaded) {
    set_error("Not loaded");
    return nullptr;
  }
  if (!text || !ref_wav_path || !language || !out_num_samples) {
    set_error("Bad args");
    return nullptr;
  }
  *out_num_samples = 0;
  // The cast makes kelm_guard's result type float*; a bare nullptr would deduce nullptr_t.
  return kelm_guard("Synthesis failed", static_cast<float*>(nullptr), [&]() -> float* {
    try {
      return synthesize(*model, text, ref_wav_path, language, out_num_samples, speed);
    } catch (const RequestError& e) {
      // A RequestError is caught inside the guard so that its text is stored as it stands. Any
      // other exception reaches kelm_guard and gets the prefix "Synthesis failed: ".
      set_error("%s", e.text.c_str());
      return nullptr;
    }
  });
}

extern "C" KELM_API int kelm_tts_to_file(const char* text, const char* ref_wav_path,
                                         const char* language, const char* out_wav_path,
                                         float speed) {
  // A missing output path fails before any work.
  if (!out_wav_path) {
    set_error("Bad args");
    return -1;
  }
  int count = 0;
  float* samples = kelm_tts(text, ref_wav_path, language, &count, speed);
  // kelm_tts has already stored the reason, so it is not overwritten here.
  if (!samples) return -1;
  // buf only borrows samples, which must stay allocated until audio_write_wav returns. With one
  // channel, frames and samples are the same number.
  AudioBuffer buf;
  buf.samples = samples;
  buf.num_samples = count;
  buf.sample_rate = OUTPUT_RATE;
  buf.channels = 1;
  buf.num_frames = count;
  const int result = audio_write_wav(out_wav_path, &buf);
  free(samples);
  if (result != 0) set_error("Failed to write: %s", out_wav_path);
  return result;
}
