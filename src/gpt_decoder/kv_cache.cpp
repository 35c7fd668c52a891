#include "gpt_decoder/kv_cache.h"

#include <algorithm>

#include "gpt_decoder/gpt_constants.h"

using namespace kelm_gpt;

namespace {

// Room for `room` positions in every layer, shaped like `like` otherwise, in
// one allocation: it goes back to the system as a whole when the cache is
// freed instead of lingering in the allocator as many mid-sized blocks.
std::vector<at::Tensor> buffers_for_all_layers(const at::Tensor& like, int64_t room) {
  return at::empty({LAYERS, like.size(0), like.size(1), room, like.size(3)}, like.options())
      .unbind(0);
}

// Replaces the buffer by one with room for at least `needed` positions (twice
// the old room, so that single steps rarely copy), the first `used` kept.
void ensure_room(at::Tensor& buffer, int64_t used, int64_t needed) {
  if (buffer.size(2) >= needed) {
    return;
  }
  const int64_t room = std::max(needed, 2 * buffer.size(2));
  at::Tensor larger =
      at::empty({buffer.size(0), buffer.size(1), room, buffer.size(3)}, buffer.options());
  larger.narrow(2, 0, used).copy_(buffer.narrow(2, 0, used));
  buffer = larger;
}

// Appends this pass's keys (or values) `fresh` to the layer's cached ones in
// place and returns the view of all positions seen so far.
at::Tensor append_positions(std::vector<at::Tensor>& buffers, size_t entry, int64_t used,
                            const at::Tensor& fresh, int64_t reserved) {
  const int64_t needed = used + fresh.size(2);
  if (buffers.empty()) {
    buffers = buffers_for_all_layers(fresh, std::max(needed, reserved));
  }
  ensure_room(buffers[entry], used, needed);
  buffers[entry].narrow(2, used, fresh.size(2)).copy_(fresh);
  return buffers[entry].narrow(2, 0, needed);
}

}  // namespace

void kv_cache_extend(KVCache& cache, int32_t layer, at::Tensor& k, at::Tensor& v) {
  const auto entry = static_cast<size_t>(layer);
  const int64_t used = kv_cache_positions(cache, entry);
  k = append_positions(cache.key_buffers, entry, used, k, cache.reserved_positions);
  v = append_positions(cache.value_buffers, entry, used, v, cache.reserved_positions);
  if (entry < cache.keys.size()) {
    cache.keys[entry] = k;
    cache.values[entry] = v;
  } else {
    cache.keys.push_back(k);
    cache.values.push_back(v);
  }
}

int64_t kv_cache_positions(const KVCache& cache, size_t layer) {
  return layer < cache.keys.size() ? cache.keys[layer].size(2) : 0;
}

void kv_cache_make_room(KVCache& cache, int64_t extra) {
  for (size_t layer = 0; layer < cache.keys.size(); ++layer) {
    const int64_t used = kv_cache_positions(cache, layer);
    ensure_room(cache.key_buffers[layer], used, used + extra);
    ensure_room(cache.value_buffers[layer], used, used + extra);
  }
}

void kv_cache_mark_filled(KVCache& cache, size_t layer, int64_t count) {
  cache.keys[layer] = cache.key_buffers[layer].narrow(2, 0, count);
  cache.values[layer] = cache.value_buffers[layer].narrow(2, 0, count);
}

void kv_cache_start_with(KVCache& cache, const ConditioningPrefix& prefix) {
  for (size_t layer = 0; layer < prefix.keys.size(); ++layer) {
    at::Tensor keys = prefix.keys[layer];
    at::Tensor values = prefix.values[layer];
    kv_cache_extend(cache, static_cast<int32_t>(layer), keys, values);
  }
}
