/*
 * Samples audio codes one by one and keeps the hidden state behind each, so the latents need no
 * second pass over the codes. Both public entry points go through sample_codes, where a prompt
 * pass fills the key/value cache and yields the first code. Later steps then go to the
 * process-wide batches or run in a local loop on the same cache. Either way each code passes
 * through one lambda that records it and decides whether to go on.
 */
#include <cstdio>

#include "diagnostics/log.h"
#include "gpt_decoder/batched_step.h"
#include "gpt_decoder/compute_turns.h"
#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/gpt_decoder.h"
#include "gpt_decoder/kv_cache.h"
#include "gpt_decoder/step_batcher.h"

using namespace kelm_gpt;

namespace {

// Latent extraction keeps every audio position but the last three codes'.
constexpr int64_t CODES_WITHOUT_FRAME = 3;

// The code list as an int64 tensor [1, n].
at::Tensor codes_tensor(const std::vector<int>& codes) {
  at::Tensor result = at::zeros({1, static_cast<int64_t>(codes.size())}, at::kLong);
  auto out = result.accessor<int64_t, 2>();
  for (size_t j = 0; j < codes.size(); ++j) {
    out[0][static_cast<int64_t>(j)] = codes[j];
  }
  return result;
}

// The kept frames of n codes: those of audio positions 0 .. n - 4, [1, n - 3, 1024].
at::Tensor kept_latents(const std::vector<at::Tensor>& frames, size_t code_count) {
  // The count is made signed before subtracting: 10 codes keep 7 frames, while 2 codes give -1,
  // which is raised to 0 instead of wrapping round.
  const int64_t kept = std::max<int64_t>(static_cast<int64_t>(code_count) - CODES_WITHOUT_FRAME, 0);
  // at::stack rejects an empty list, so a short sequence gets an empty tensor here.
  if (kept == 0) return at::zeros({1, 0, WIDTH});
  return at::stack(std::vector<at::Tensor>(frames.begin(), frames.begin() + kept), 1);
}

}  // namespace

// Entries of codes and frames pair up: frames[j] is the state codes[j] was sampled from. The stop
// code enters neither list.
struct GPTDecoderImpl::CodeLoop {
  std::vector<int> codes;
  std::vector<at::Tensor> frames;
  bool stopped_by_observer = false;
  bool cancelled = false;
};

namespace {

// Relaxed order is enough because the flag publishes no other data; a null pointer means the
// request cannot be cancelled.
bool cancel_requested(const SamplingSettings& settings) {
  return settings.cancel != nullptr && settings.cancel->load(std::memory_order_relaxed);
}

void note_made(const SamplingSettings& settings) {
  if (settings.progress != nullptr) settings.progress->made_code();
}

// Whether the steps after the prompt pass go to the process-wide batches.
bool hands_over_steps(GPTDecoderImpl& decoder, const SamplingSettings& settings) {
  // The prompt pass already makes the first code, so a limit of 1 leaves no step to hand over.
  return settings.batched && settings.max_tokens > 1 && kelm_batch::max_batch_rows() > 1 &&
         fused_step_fits(decoder);
}

void log_progress(int step, int max_tokens) {
  if (step % PROGRESS_INTERVAL == 0) {
    log_line("[gpt] Generated %d/%d tokens...\n", step, max_tokens);
  }
}

}  // namespace

GPTDecoderImpl::CodeLoop GPTDecoderImpl::sample_codes(const at::Tensor& cond_latents,
                                                      const at::Tensor& text_tokens,
                                                      const SamplingSettings& settings,
                                                      const CodeObserver& observer,
                                                      const ConditioningPrefix* prefix) {
  torch::NoGradGuard no_grad;
  CodeLoop loop;
  if (cancel_requested(settings)) {
    loop.cancelled = true;
    return loop;
  }
  // With a prefix the conditioning positions come from the cache, so only the text prompt is run
  // and cond_latents goes unused.
  const at::Tensor start = prefix ? text_prompt(text_tokens) : prompt(cond_latents, text_tokens);
  KVCache cache;
  // Room for the whole run: with max_tokens 100 the local loop feeds at most 99 codes back, as the
  // last one sampled is never fed.
  cache.reserved_positions =
      (prefix ? CONDITIONING_POSITIONS : 0) + start.size(1) + settings.max_tokens;
  if (prefix) kv_cache_start_with(cache, *prefix);
  // Takes the code sampled from `frame`; false when generation ends here (the
  // stop code, or the observer says so).
  const auto take = [&](int code, const at::Tensor& frame) {
    if (code == AUDIO_STOP) return false;
    loop.codes.push_back(code);
    loop.frames.push_back(frame);
    // The code is recorded before the observer is asked, so one it stops at still belongs to the
    // result.
    if (observer && !observer(code, frame)) {
      loop.stopped_by_observer = true;
      return false;
    }
    return true;
  };
  const auto sample_from = [&](const at::Tensor& frame) {
    return sample_token(code_scores(frame), settings.temperature, settings.top_k, settings.top_p,
                        settings.repetition_penalty, loop.codes, settings.generator);
  };
  // Samples the next code from the state at the end of `hidden` and takes it.
  const auto sample_next = [&](const at::Tensor& hidden) {
    const at::Tensor frame = latent_frame(hidden);
    const int code = sample_from(frame);
    // Counted before take, so progress includes the stop code and is up to date when the observer
    // runs.
    note_made(settings);
    return take(code, frame);
  };

  const bool batched = hands_over_steps(*this, settings);
  at::Tensor first_frame;
  int first_code = AUDIO_STOP;
  {
    // The prompt pass of a batched request in its turn, passed on between
    // layers so that the steps of running streams need not wait for the whole
    // pass; the observer runs after it.
    kelm_batch::ComputeTurn turn(batched);
    // The enclosing braces end the turn before run_batched, since holding a slot while waiting for
    // batched steps could keep those steps from running.
    first_frame = latent_frame(run_transformer(start, &cache, [&] { turn.pass_on(); }));
    first_code = sample_from(first_frame);
  }
  note_made(settings);
  bool going = take(first_code, first_frame);
  if (going && batched) {
    const kelm_batch::SequenceEnd end = kelm_batch::run_batched(
        {this, &cache, &settings, loop.codes}, [&](const kelm_batch::StepResult& step) {
          const bool more = take(step.code, step.frame);
          log_progress(step.step, settings.max_tokens);
          return more;
        });
    // Only cancellation is read from the end state; take has already noted a stop by the observer.
    loop.cancelled = end == kelm_batch::SequenceEnd::kCancelled;
  } else {
    // Starts at 1 because the prompt pass made code 0: a limit of 3 runs steps 1 and 2.
    for (int i = 1; going && i < settings.max_tokens; ++i) {
      // Checked before each step, so a cancelled run keeps the codes made so far.
      if (cancel_requested(settings)) {
        loop.cancelled = true;
        break;
      }
      // The start code holds audio position 0, so the code fed in step i sits at position i. codes
      // is not empty here, as going is true only after take has stored one.
      going = sample_next(run_transformer(embed_audio_code(loop.codes.back(), i), &cache));
      log_progress(i, settings.max_tokens);
    }
  }
  log_line("[gpt] Pass 1: %d audio tokens\n", static_cast<int>(loop.codes.size()));
  return loop;
}

at::Tensor GPTDecoderImpl::generate(const at::Tensor& cond_latents, const at::Tensor& text_tokens,
                                    float temperature, int top_k, float top_p,
                                    float repetition_penalty, int max_tokens) {
  const SamplingSettings settings{temperature, top_k, top_p, repetition_penalty, max_tokens, {}};
  return codes_tensor(sample_codes(cond_latents, text_tokens, settings, {}, nullptr).codes);
}

Generation GPTDecoderImpl::generate_with_latents(const at::Tensor& cond_latents,
                                                 const at::Tensor& text_tokens,
                                                 const SamplingSettings& settings,
                                                 const CodeObserver& observer,
                                                 const ConditioningPrefix* prefix) {
  const CodeLoop loop = sample_codes(cond_latents, text_tokens, settings, observer, prefix);
  Generation result;
  result.codes = codes_tensor(loop.codes);
  result.latents = kept_latents(loop.frames, loop.codes.size());
  result.stopped_by_observer = loop.stopped_by_observer;
  result.cancelled = loop.cancelled;
  log_line("[gpt] Pass 2: latents [%ld, %ld, %ld]\n", static_cast<long>(result.latents.size(0)),
           static_cast<long>(result.latents.size(1)), static_cast<long>(result.latents.size(2)));
  return result;
}
