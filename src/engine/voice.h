// A voice: what synthesis needs of a reference recording, computed once.
#pragma once

#include <ATen/ATen.h>

#include <memory>
#include <string>

#include "engine/model.h"

struct Voice {
  at::Tensor conditioning;  // [1, 1024, 32]
  at::Tensor speaker;       // [1, 512, 1]
  double reference_seconds = 0;
  int reference_rate = 0;
  std::string model_fingerprint;
  // The decoder's cache of the conditioning rows, which starts the prompt pass
  // of every request with the voice; none: each prompt pass computes them.
  std::shared_ptr<const ConditioningPrefix> prompt_prefix;
};

// How a reference's problems are reported. PLAIN: kelm_tts's texts
// ("Failed to read: PATH") and no warnings; DETAILED: the reason with the
// path, and warnings for a short or nearly silent reference.
enum class ReferenceMessages { PLAIN, DETAILED };

// Reads the reference WAV and computes its voice (with its decoder prefix)
// with the stages of kelm_tts. Throws RequestError.
Voice voice_from_wav(KELMModel& model, const std::string& wav_path, ReferenceMessages messages);

// Computes a voice from a recording in any format FFmpeg's libraries read
// (mono or not, any rate); a 16-bit PCM WAV gives what voice_from_wav gives.
// Throws RequestError.
Voice voice_from_audio(KELMModel& model, const std::string& path);

// The voice with its decoder prefix computed (for a voice read from a file).
Voice with_prompt_prefix(KELMModel& model, Voice voice);
