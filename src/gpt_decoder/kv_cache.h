// Growing the key/value cache's per-layer buffers and keeping keys[l] and
// values[l] as views of the positions filled so far.
#pragma once

#include "gpt_decoder/gpt_decoder.h"

// Adds this pass's keys and values [B, 16, T, 64] to the layer's cache, so
// that k and v become views of all positions seen so far.
void kv_cache_extend(KVCache& cache, int32_t layer, at::Tensor& k, at::Tensor& v);

// Positions the layer holds so far (0 before the first pass).
int64_t kv_cache_positions(const KVCache& cache, size_t layer);

// Makes room for `extra` more positions in every layer's buffers, keeping the
// filled ones. Needs the buffers of the first pass.
void kv_cache_make_room(KVCache& cache, int64_t extra);

// Marks `count` positions of the layer as filled, after they were written
// into its buffers directly.
void kv_cache_mark_filled(KVCache& cache, size_t layer, int64_t count);

// Starts an empty cache with the conditioning positions' keys and values.
void kv_cache_start_with(KVCache& cache, const ConditioningPrefix& prefix);
