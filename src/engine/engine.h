// The synthesis engine: voice + text -> codes -> latents -> waveform, for
// kelm_tts and for the requests of every other front end.
#pragma once

#include <ATen/ATen.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/model.h"
#include "engine/voice.h"
#include "gpt_decoder/gpt_decoder.h"
#include "engine/streamed_piece.h"

// Told before each piece of a request's text is spoken: `index` of `count` pieces are done.
using PieceObserver = std::function<void(size_t index, size_t count)>;

struct SpeakOptions {
  std::string language = "en";
  float speed = 1.0f;            // code budget factor: at most 602 / speed codes per piece
  float rate = 1.0f;             // speaking rate: the latents' time axis is stretched by 1 / rate
  std::optional<uint64_t> seed;  // none: LibTorch's default generator
  // Set from any thread to stop the request before its next decoder step; may be null.
  const std::atomic<bool>* cancel = nullptr;
  PieceObserver on_piece;  // may be empty
};

// Sees the generation of every piece (for tests and the benchmark).
using GenerationObserver = std::function<void(const Generation&)>;

enum class StreamEnd { FINISHED, CANCELLED };

// Thrown by speak() when the request's cancel flag stopped it.
struct RequestCancelled {};

// kelm_tts's path: one decoder call, any language code, the vocoder's own
// stretch. Samples [N] at 24 kHz. Throws RequestError.
at::Tensor speak_one_call(KELMModel& model, const Voice& voice, const std::string& text,
                          const std::string& language, float speed,
                          const GenerationObserver& observer = {});

// A request of the engine: checked options, long texts split into pieces
// spoken in order with one voice and one seed sequence, pauses between them.
std::vector<float> speak(KELMModel& model, const Voice& voice, const std::string& text,
                         const SpeakOptions& options, const GenerationObserver& observer = {});

// The same, streamed: audio goes to `sink` in chunks while codes are
// generated. Without a policy, the chunks of a request without a seed follow
// the measured speed (see hifigan/chunk_schedule.h), the first of at least 8
// generator frames (85 ms of audio, after 9 codes); a seeded request's take
// the fixed SEEDED_CHUNKS.
StreamEnd speak_streamed(KELMModel& model, const Voice& voice, const std::string& text,
                         const SpeakOptions& options, const ChunkSink& sink,
                         const GenerationObserver& observer = {},
                         std::optional<ChunkPolicy> policy = std::nullopt);
