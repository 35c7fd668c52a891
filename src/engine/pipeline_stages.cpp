/*
 * Derives a voice's two tensors from reference audio, each from its own resampled copy:
 * conditioning latents averaged over chunks, and one speaker embedding of the full length.
 */
#include "engine/pipeline_stages.h"

#include <algorithm>

#include "mel/mel.h"

namespace {

constexpr int64_t CHUNK_SAMPLES = 132300;  // 6 s at 22050 Hz
constexpr int64_t MAX_CHUNKS = 4;

}  // namespace

at::Tensor conditioning_for_chunk(KELMModel& model, const at::Tensor& chunk) {
  const at::Tensor encoded = model.conditioning_encoder->forward(compute_mel_gpt(chunk, model.mel_stats));
  return model.perceiver_resampler->forward(encoded.permute({0, 2, 1}));
}

at::Tensor conditioning_latents(KELMModel& model, const at::Tensor& ref, int rate) {
  const at::Tensor a22 = resample_audio(ref, rate, CONDITIONING_RATE);
  const int64_t length = a22.size(0);
  // Whole chunks only: 15 s gives 2 and the last 3 s are unused, while 30 s is capped at 4. A 4 s
  // reference gives 0, raised to 1, and the min below ends that slice at the audio's end.
  const int64_t chunks = std::clamp<int64_t>(length / CHUNK_SAMPLES, 1, MAX_CHUNKS);
  at::Tensor sum;
  for (int64_t i = 0; i < chunks; ++i) {
    const at::Tensor chunk = a22.slice(0, i * CHUNK_SAMPLES, std::min((i + 1) * CHUNK_SAMPLES, length));
    const at::Tensor latents = conditioning_for_chunk(model, chunk);
    sum = i == 0 ? latents : sum + latents;
  }
  return sum / static_cast<double>(chunks);
}

at::Tensor speaker_embedding(KELMModel& model, const at::Tensor& ref, int rate) {
  const at::Tensor a16 = resample_audio(ref, rate, SPEAKER_RATE);
  return model.speaker_encoder->forward(compute_mel_speaker(a16)).unsqueeze(-1);
}
