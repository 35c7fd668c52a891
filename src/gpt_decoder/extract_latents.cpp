/*
 * Runs a finished code sequence through the whole transformer in one uncached pass and returns the
 * normalised hidden states at its audio positions, less a fixed tail.
 */
#include <cstdio>

#include "diagnostics/log.h"
#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/gpt_decoder.h"

using namespace kelm_gpt;

at::Tensor GPTDecoderImpl::extract_latents(const at::Tensor& cond_latents,
                                           const at::Tensor& text_tokens, const at::Tensor& codes) {
  torch::NoGradGuard no_grad;
  const at::Tensor text_emb = embed_text(text_tokens);
  const int64_t text_len = text_emb.size(1);
  // The start and stop codes frame the sequence, so n codes take n + 2 audio positions; codes must
  // be [1, n].
  const at::Tensor audio = at::cat({at::full({1, 1}, AUDIO_START, at::kLong), codes,
                                    at::full({1, 1}, static_cast<int64_t>(AUDIO_STOP), at::kLong)},
                                   1);
  const at::Tensor audio_emb =
      mel_embedding(audio) + mel_pos_embedding->forward(static_cast<int>(audio.size(1)));

  at::Tensor h = run_transformer(at::cat({cond_latents.permute({0, 2, 1}), text_emb, audio_emb}, 1),
                                 nullptr);
  h = final_norm(h.slice(1, CONDITIONING_POSITIONS, h.size(1)));
  // With the conditioning cut off above, text fills positions 0 to text_len - 1 and audio starts
  // at text_len.
  at::Tensor latents = h.slice(1, text_len, h.size(1) - DROPPED_TAIL_POSITIONS);

  log_line("[gpt] Pass 2: latents [%ld, %ld, %ld]\n", static_cast<long>(latents.size(0)),
           static_cast<long>(latents.size(1)), static_cast<long>(latents.size(2)));
  return latents;
}
