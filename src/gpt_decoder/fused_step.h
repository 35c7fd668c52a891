// The generation step (batch 1, one new position, a filled cache) through all
// layers in one OpenMP parallel region on raw float pointers, instead of
// ~20 small LibTorch operators per layer that each fork the thread pool.
#pragma once

#include <optional>

#include "gpt_decoder/gpt_decoder.h"

// The layer stack's output [1, 1, 1024] for x [1, 1, 1024] (before
// "gpt_ln_f"), with the new keys and values written into the cache in place;
// nothing when the inputs do not fit the fused step (another shape, a cache
// without buffers, non-contiguous or non-float weights, or gradients to
// record), in which case the cache is left as it was.
std::optional<at::Tensor> fused_single_step(GPTDecoderImpl& decoder, const at::Tensor& x,
                                            KVCache& cache);
