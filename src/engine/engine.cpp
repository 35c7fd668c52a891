/*
 * Turns a request into sound piece by piece: the text is split, each piece is decoded to codes and
 * latents, and the latents are vocoded, with silence between pieces. speak gathers whole pieces in
 * one vector, while speak_streamed feeds each decoder frame to a StreamedPiece and ends early when
 * the sink refuses audio. Both go through prepare first, so a bad request fails before any piece
 * is spoken. speak_one_call shares only the generation and vocoding steps and does no splitting or
 * option checks.
 */
#include "engine/engine.h"

#include <ATen/CPUGeneratorImpl.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "diagnostics/log.h"
#include "engine/pipeline_stages.h"
#include "engine/request.h"
#include "gpt_decoder/compute_turns.h"
#include "engine/streamed_piece.h"
#include "engine/vocoder_turn.h"
#include "text_pieces/characters.h"
#include "text_pieces/text_pieces.h"

namespace {

constexpr float MIN_RATE = 0.25f;
constexpr float MAX_RATE = 4.0f;
// Longest piece of a split text: about 20 s of speech at ordinary speaking
// rates, under the 28 s that the full budget of 602 codes holds. The budget
// factor `speed` does not change it: it only caps the codes of each piece.
constexpr size_t MAX_PIECE_TOKENS = 120;
constexpr double SENTENCE_PAUSE_SECONDS = 0.25;
constexpr double PARAGRAPH_PAUSE_SECONDS = 0.6;

// Called once per request. Copies of a Generator share one state, so later pieces continue the
// random sequence instead of restarting it from the seed.
std::optional<at::Generator> request_generator(const SpeakOptions& options) {
  if (!options.seed) return std::nullopt;
  return at::make_generator<at::CPUGeneratorImpl>(*options.seed);
}

SamplingSettings sampling(int budget, const std::optional<at::Generator>& generator) {
  return SamplingSettings{TEMPERATURE, TOP_K, TOP_P, REPETITION_PENALTY, budget, generator};
}

// A request's sampling: its steps join the batches of concurrent requests.
SamplingSettings request_sampling(int budget, const SpeakOptions& options) {
  SamplingSettings settings = sampling(budget, request_generator(options));
  settings.cancel = options.cancel;
  settings.batched = true;
  return settings;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : ", ") + w;
  return text;
}

void check_request(const KELMModel& model, const Voice& voice, const SpeakOptions& options) {
  // NaN compares false with both bounds, so only the finite test catches it.
  if (!std::isfinite(options.rate) || options.rate < MIN_RATE || options.rate > MAX_RATE) {
    char message[96];
    snprintf(message, sizeof message, "Invalid rate: %g (from %g to %g)",
             static_cast<double>(options.rate), static_cast<double>(MIN_RATE),
             static_cast<double>(MAX_RATE));
    throw RequestError{message};
  }
  if (!tokenizer_knows_language(model.tokenizer, options.language)) {
    throw RequestError{"Unknown language \"" + options.language +
                       "\" (known: " + joined(model.languages) + ")"};
  }
  // The conditioning and speaker tensors in a voice are outputs of one model's encoders and mean
  // nothing to other weights.
  if (voice.model_fingerprint != model.fingerprint) {
    throw RequestError{"The voice was made with another model (voice " + voice.model_fingerprint +
                       ", loaded model " + model.fingerprint + ")"};
  }
}

// Refuses a text that is not UTF-8, naming the first byte that is not.
void check_utf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const kelm_text::Character c = kelm_text::character_at(text, at);
    // The code alone does not prove a bad byte: a character that decodes to the same code but
    // spans several bytes is accepted.
    if (c.code == kelm_text::INVALID_BYTE && c.length == 1)
      throw RequestError{"Invalid UTF-8 at byte " + std::to_string(at)};
    at += c.length;
  }
}

std::vector<TextPiece> pieces_of(const KELMModel& model, const std::string& text,
                                 const std::string& language) {
  // Pieces are measured with the model's own tokenizer in the request's language, because
  // MAX_PIECE_TOKENS is a limit on tokens, not characters.
  const TokenCounter count = [&](const std::string& piece) {
    return tokenizer_encode_quietly(model.tokenizer, piece, language).size();
  };
  std::vector<TextPiece> pieces = split_text(text, MAX_PIECE_TOKENS, count);
  if (pieces.empty()) throw RequestError{"No text to speak"};
  return pieces;
}

// Silence that follows `piece`: 0.25 s is 6000 samples at 24 kHz, and a paragraph's 0.6 s is
// 14400.
size_t pause_samples(const TextPiece& piece) {
  const double seconds = piece.ends_paragraph ? PARAGRAPH_PAUSE_SECONDS : SENTENCE_PAUSE_SECONDS;
  return static_cast<size_t>(seconds * OUTPUT_RATE);
}

Generation generate_piece(KELMModel& model, const Voice& voice, const std::string& text,
                          const std::string& language, const SamplingSettings& settings,
                          const CodeObserver& on_code, const GenerationObserver& observer) {
  const at::Tensor tokens = text_tokens(model, text, language);
  Generation g =
      model.gpt_decoder->generate_with_latents(voice.conditioning, tokens, settings, on_code,
                                               voice.prompt_prefix.get());
  // The observer runs before the checks, so it also sees generations that are cancelled or too
  // short.
  if (observer) observer(g);
  if (g.cancelled) throw RequestCancelled{};
  // Cancellation is tested first because a cancelled piece may also be short. A piece stopped by
  // on_code is returned however short it is, and the caller reads stopped_by_observer; otherwise 2
  // codes are refused and 3 pass.
  if (!g.stopped_by_observer && g.codes.size(1) < MIN_CODES) throw RequestError{"Too few codes"};
  return g;
}

// Waveform [N] of a piece's latents at speaking rate `rate`: the vocoder's own
// stretch at rate 1 (as kelm_tts), else one stretch by the rate's ratio.
at::Tensor vocode(KELMModel& model, const at::Tensor& latents, const at::Tensor& speaker,
                  float rate) {
  if (rate == 1.0f) return model.hifi_decoder->forward(latents, speaker).flatten();
  // Rate 2 halves the frames made per latent and rate 0.5 doubles them, which shortens or
  // lengthens the speech.
  const double ratio = HIFI_FRAMES_PER_LATENT / rate;
  const int64_t frames = stretched_length(latents.size(1), ratio);
  // An empty waveform lets the caller append nothing, and the generator is not run on zero frames.
  if (frames == 0) return at::zeros({0});
  return model.hifi_decoder->generate(stretch_frames(latents[0], ratio, 0, frames), speaker)
      .flatten();
}

void log_done(size_t count, std::chrono::steady_clock::time_point start) {
  log_line("[kelm] Done: %zu samples (%.2f sec audio) in %.2f sec\n", count,
           static_cast<double>(static_cast<float>(count) / static_cast<float>(OUTPUT_RATE)),
           seconds_since(start));
}

// A checked request: how it samples and the pieces of its text.
struct PreparedRequest {
  SamplingSettings settings;
  std::vector<TextPiece> pieces;
};

// The order matters: the language is known to the tokenizer and the text is valid UTF-8 before
// pieces_of counts tokens.
PreparedRequest prepare(const KELMModel& model, const Voice& voice, const std::string& text,
                        const SpeakOptions& options) {
  check_request(model, voice, options);
  check_utf8(text);
  const int budget = code_budget(options.speed);
  return {request_sampling(budget, options), pieces_of(model, text, options.language)};
}

}  // namespace

at::Tensor speak_one_call(KELMModel& model, const Voice& voice, const std::string& text,
                          const std::string& language, float speed,
                          const GenerationObserver& observer) {
  torch::NoGradGuard no_grad;
  const Generation g = generate_piece(model, voice, text, language,
                                      sampling(code_budget(speed), std::nullopt), {}, observer);
  return vocode(model, g.latents, voice.speaker, 1.0f);
}

std::vector<float> speak(KELMModel& model, const Voice& voice, const std::string& text,
                         const SpeakOptions& options, const GenerationObserver& observer) {
  const auto start = std::chrono::steady_clock::now();
  torch::NoGradGuard no_grad;
  const auto [settings, pieces] = prepare(model, voice, text, options);
  std::vector<float> speech;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (options.on_piece) options.on_piece(i, pieces.size());
    // The pause belongs to the piece before it, so no silence follows the last one.
    if (i > 0) speech.insert(speech.end(), pause_samples(pieces[i - 1]), 0.0f);
    const Generation g =
        generate_piece(model, voice, pieces[i].text, options.language, settings, {}, observer);
    // The samples are copied below as one flat range of floats, which needs contiguous memory.
    const at::Tensor samples =
        vocoded([&] { return vocode(model, g.latents, voice.speaker, options.rate); }).contiguous();
    speech.insert(speech.end(), samples.data_ptr<float>(),
                  samples.data_ptr<float>() + samples.numel());
  }
  log_done(speech.size(), start);
  return speech;
}

StreamEnd speak_streamed(KELMModel& model, const Voice& voice, const std::string& text,
                         const SpeakOptions& options, const ChunkSink& sink,
                         const GenerationObserver& observer,
                         std::optional<ChunkPolicy> policy) {
  const auto start = std::chrono::steady_clock::now();
  torch::NoGradGuard no_grad;
  const auto [settings, pieces] = prepare(model, voice, text, options);
  size_t delivered = 0;
  // One clock serves the whole request and counts the pauses too, so playback time carries on from
  // piece to piece.
  PlaybackClock clock;
  const ChunkPolicy cut = policy.value_or(options.seed ? SEEDED_CHUNKS : ChunkPolicy{});
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (options.on_piece) options.on_piece(i, pieces.size());
    if (i > 0) {
      const std::vector<float> pause(pause_samples(pieces[i - 1]), 0.0f);
      delivered += pause.size();
      clock.delivered(pause.size());
      if (!sink(pause.data(), pause.size())) return StreamEnd::CANCELLED;
    }
    StreamedPiece piece(model, voice, options.rate, cut, sink, clock);
    // `progress` belongs to a single StreamedPiece, so each piece gets its own copy of the
    // settings; the generator in it is still the shared one.
    SamplingSettings piece_settings = settings;
    piece_settings.progress = piece.progress();
    try {
      const Generation g = generate_piece(
          model, voice, pieces[i].text, options.language, piece_settings,
          [&](int, const at::Tensor& frame) { return piece.take_frame(frame); }, observer);
      // finish() runs only when the decoder was not stopped by take_frame; a false from it also
      // ends the request.
      if (g.stopped_by_observer || !piece.finish()) return StreamEnd::CANCELLED;
    } catch (const RequestCancelled&) {
      // A set cancel flag becomes a return value here, whereas speak lets RequestCancelled
      // through. RequestError still passes to the caller, possibly after earlier pieces were sent.
      return StreamEnd::CANCELLED;
    }
    delivered += piece.delivered();
  }
  log_done(delivered, start);
  return StreamEnd::FINISHED;
}
