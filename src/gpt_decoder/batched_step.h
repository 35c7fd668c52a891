// The generation step (one new position per sequence, filled caches) of
// several sequences at once, through all layers in one OpenMP parallel region
// on raw float pointers: each layer's weights are read once for all rows,
// attention runs per sequence over its own cache, and every row's arithmetic
// is the same whatever the other rows are, so a sequence gets the same values
// alone or batched.
#pragma once

#include <optional>
#include <vector>

#include "gpt_decoder/gpt_decoder.h"

// One sequence of a step: its input x [1, 1, 1024] and its cache.
struct StepRow {
  at::Tensor x;
  KVCache* cache;
};

// Whether the decoder's parameters fit the fused step (contiguous float
// parameters, float32 or packed weights, no gradients to record).
bool fused_step_fits(GPTDecoderImpl& decoder);

// The layer stack's outputs [1, 1, 1024] of every row (before "gpt_ln_f"),
// with each row's new keys and values written into its cache in place;
// nothing when the inputs do not fit the fused step (another shape, a cache
// without buffers, parameters that do not fit), in which case every cache is
// left as it was.
std::optional<std::vector<at::Tensor>> fused_batched_step(GPTDecoderImpl& decoder,
                                                          const std::vector<StepRow>& rows);

// The same for one sequence: the output [1, 1, 1024].
std::optional<at::Tensor> fused_single_step(GPTDecoderImpl& decoder, const at::Tensor& x,
                                            KVCache& cache);
