#include "engine/voice.h"

#include <unistd.h>

#include <torch/torch.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "audio_codec/decoder.h"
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

// Interleaved samples as a reference; channels are averaged. Refuses one
// longer than MAX_REFERENCE_SECONDS.
Reference make_reference(float* interleaved, int64_t frames, int channels, int rate) {
  Reference ref;
  ref.rate = rate;
  ref.seconds = static_cast<double>(frames) / rate;
  if (ref.seconds > MAX_REFERENCE_SECONDS) {
    char message[128];
    snprintf(message, sizeof message, "Reference too long: %.1f s (at most %.0f s)", ref.seconds,
             MAX_REFERENCE_SECONDS);
    throw RequestError{message};
  }
  const at::Tensor all = torch::from_blob(interleaved, {frames, std::max(channels, 1)}, torch::kFloat);
  ref.samples = channels > 1 ? all.mean(1) : all.reshape({-1}).clone();
  return ref;
}

using OwnedBuffer = std::unique_ptr<AudioBuffer, decltype(&audio_free)>;

Reference reference_from(const AudioBuffer& buf) {
  return make_reference(buf.samples, buf.num_frames, buf.channels, buf.sample_rate);
}

// The reference recording from a 16-bit PCM WAV.
Reference read_reference(const std::string& path, ReferenceMessages messages) {
  AudioBuffer buf;
  std::string failure;
  if (audio_read_wav(path.c_str(), &buf, &failure) != 0) {
    if (messages == ReferenceMessages::PLAIN || failure.empty()) {
      throw RequestError{"Failed to read: " + path};
    }
    throw RequestError{"Failed to read " + path + ": " + failure};
  }
  const OwnedBuffer owned(&buf, &audio_free);
  return reference_from(buf);
}

// Any recording: a 16-bit PCM WAV exactly as read_reference() reads it, every
// other format decoded with FFmpeg's libraries.
Reference read_any_reference(const std::string& path) {
  AudioBuffer buf;
  std::string wav_failure;
  if (audio_read_wav(path.c_str(), &buf, &wav_failure) == 0) {
    const OwnedBuffer owned(&buf, &audio_free);
    return reference_from(buf);
  }
  DecodedAudio decoded;
  try {
    decoded = decode_audio_file(path, MAX_REFERENCE_SECONDS);
  } catch (const std::runtime_error& e) {
    // A file that cannot be opened at all gets the reader's own reason
    // ("cannot open (No such file or directory)"), not the decoder's.
    const bool unopenable = access(path.c_str(), R_OK) != 0 && !wav_failure.empty();
    throw RequestError{"Failed to read " + path + ": " + (unopenable ? wav_failure : e.what())};
  }
  const auto frames = static_cast<int64_t>(decoded.samples.size() / decoded.channels);
  return make_reference(decoded.samples.data(), frames, decoded.channels, decoded.sample_rate);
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

Voice voice_from_reference(KELMModel& model, const Reference& ref, const std::string& path,
                           ReferenceMessages messages) {
  if (messages == ReferenceMessages::DETAILED) warn_about(ref, path);
  Voice voice;
  voice.conditioning = conditioning_latents(model, ref.samples, ref.rate);
  voice.speaker = speaker_embedding(model, ref.samples, ref.rate);
  voice.reference_seconds = ref.seconds;
  voice.reference_rate = ref.rate;
  voice.model_fingerprint = model.fingerprint;
  return with_prompt_prefix(model, std::move(voice));
}

}  // namespace

Voice voice_from_wav(KELMModel& model, const std::string& wav_path, ReferenceMessages messages) {
  torch::NoGradGuard no_grad;
  return voice_from_reference(model, read_reference(wav_path, messages), wav_path, messages);
}

Voice voice_from_audio(KELMModel& model, const std::string& path) {
  torch::NoGradGuard no_grad;
  return voice_from_reference(model, read_any_reference(path), path, ReferenceMessages::DETAILED);
}

Voice with_prompt_prefix(KELMModel& model, Voice voice) {
  voice.prompt_prefix = std::make_shared<const ConditioningPrefix>(
      model.gpt_decoder->conditioning_prefix(voice.conditioning));
  return voice;
}
