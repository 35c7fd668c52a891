#include "engine/voice.h"

#include <torch/torch.h>

#include <cstdio>
#include <memory>

#include "audio_io/audio_io.h"
#include "diagnostics/log.h"
#include "engine/pipeline_stages.h"
#include "engine/request.h"

namespace {

// Longest reference accepted. The speaker path reads all of it, at about 4 MB
// of working memory per second, and the file's header alone decides the
// duration: a few kilobytes of samples declared at 1 Hz would otherwise claim
// gigabytes.
constexpr double MAX_REFERENCE_SECONDS = 300.0;
// References shorter than this, or quieter, give a poor voice: warned about.
constexpr double SHORT_REFERENCE_SECONDS = 2.0;
constexpr double QUIET_REFERENCE_RMS = 0.001;  // -60 dBFS

struct Reference {
  at::Tensor samples;  // mono
  int rate = 0;
  double seconds = 0;
};

// The reference recording as a mono float tensor; channels are averaged.
Reference read_reference(const std::string& path, ReferenceMessages messages) {
  AudioBuffer buf;
  std::string failure;
  if (audio_read_wav(path.c_str(), &buf, &failure) != 0) {
    if (messages == ReferenceMessages::PLAIN || failure.empty()) {
      throw RequestError{"Failed to read: " + path};
    }
    throw RequestError{"Failed to read " + path + ": " + failure};
  }
  std::unique_ptr<AudioBuffer, decltype(&audio_free)> owned(&buf, &audio_free);
  Reference ref;
  ref.rate = buf.sample_rate;
  ref.seconds = static_cast<double>(buf.num_frames) / buf.sample_rate;
  if (ref.seconds > MAX_REFERENCE_SECONDS) {
    char message[128];
    snprintf(message, sizeof message, "Reference too long: %.1f s (at most %.0f s)", ref.seconds,
             MAX_REFERENCE_SECONDS);
    throw RequestError{message};
  }
  const at::Tensor interleaved =
      torch::from_blob(buf.samples, {buf.num_frames, std::max(buf.channels, 1)}, torch::kFloat);
  ref.samples = buf.channels > 1 ? interleaved.mean(1) : interleaved.reshape({-1}).clone();
  return ref;
}

void warn_about(const Reference& ref, const std::string& path) {
  if (ref.seconds < SHORT_REFERENCE_SECONDS) {
    log_line("[kelm] WARN: reference %s is %.2f s long; %.0f s or more give a better voice\n",
             path.c_str(), ref.seconds, SHORT_REFERENCE_SECONDS);
  }
  const double rms = ref.samples.square().mean().sqrt().item<double>();
  if (rms < QUIET_REFERENCE_RMS) {
    log_line("[kelm] WARN: reference %s is nearly silent (RMS %.2g)\n", path.c_str(), rms);
  }
}

}  // namespace

Voice voice_from_wav(KELMModel& model, const std::string& wav_path, ReferenceMessages messages) {
  torch::NoGradGuard no_grad;
  const Reference ref = read_reference(wav_path, messages);
  if (messages == ReferenceMessages::DETAILED) warn_about(ref, wav_path);
  Voice voice;
  voice.conditioning = conditioning_latents(model, ref.samples, ref.rate);
  voice.speaker = speaker_embedding(model, ref.samples, ref.rate);
  voice.reference_seconds = ref.seconds;
  voice.reference_rate = ref.rate;
  voice.model_fingerprint = model.fingerprint;
  return voice;
}
