#include "matrix/float_matmul.h"
#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/gpt_decoder.h"
#include "gpt_decoder/kv_cache.h"
#include "gpt_decoder/layer_ops.h"

using namespace kelm_gpt;

namespace {

// [B, T, 1024] -> [B, 16, T, 64]; head j takes channels 64j .. 64j + 63.
at::Tensor split_heads(const at::Tensor& x, int64_t batch, int64_t steps) {
  return x.reshape({batch, steps, HEADS, HEAD_WIDTH}).permute({0, 2, 1, 3});
}

// True where query t must not see key s: s > t + (keys - queries), [1, 1, T, S].
at::Tensor hidden_positions(int64_t queries, int64_t keys) {
  return at::ones({queries, keys}, at::kBool).tril(keys - queries).logical_not().view(
      {1, 1, queries, keys});
}

// Attention of the queries q [B, 16, T, 64] over the keys and values
// [B, 16, S, 64] of all positions so far, query t seeing keys up to its own
// position: [B, T, 1024].
at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  const int64_t batch = q.size(0);
  const int64_t steps = q.size(2);
  if (steps == 1) {
    // One query (every generation step) sees every key. Products and sums over
    // the key rows cost less than 16 tiny matrix products per layer.
    const at::Tensor weights = at::softmax((k * q).sum(-1).mul_(SCORE_SCALE), -1);
    return (v * weights.unsqueeze(-1)).sum(2).reshape({batch, 1, WIDTH});
  }
  at::Tensor scores = float_matmul(q, k.transpose(-2, -1)).mul_(SCORE_SCALE);
  scores.masked_fill_(hidden_positions(steps, k.size(2)), MASK_FILL);
  return float_matmul(at::softmax(scores, -1), v)
      .permute({0, 2, 1, 3})
      .reshape({batch, steps, WIDTH});
}

}  // namespace

GPT2LayerImpl::GPT2LayerImpl(int index) : layer_index(index) {
  ln_1 = register_module("ln_1", make_layer_norm());
  ln_2 = register_module("ln_2", make_layer_norm());
  c_attn = register_module("c_attn", torch::nn::Linear(WIDTH, 3 * WIDTH));
  c_proj = register_module("c_proj", torch::nn::Linear(WIDTH, WIDTH));
  c_fc = register_module("c_fc", torch::nn::Linear(WIDTH, FEED_FORWARD_WIDTH));
  c_proj_mlp = register_module("c_proj_mlp", torch::nn::Linear(FEED_FORWARD_WIDTH, WIDTH));
}

at::Tensor GPT2LayerImpl::forward(at::Tensor x, KVCache* cache) {
  const int64_t batch = x.size(0);
  const int64_t steps = x.size(1);

  const std::vector<at::Tensor> qkv = apply_linear(c_attn, c_attn_packed, ln_1(x)).split(WIDTH, -1);
  const at::Tensor q = split_heads(qkv[0], batch, steps);
  at::Tensor k = split_heads(qkv[1], batch, steps);
  at::Tensor v = split_heads(qkv[2], batch, steps);
  if (cache != nullptr) {
    kv_cache_extend(*cache, layer_index, k, v);
  }

  x = apply_linear(c_proj, c_proj_packed, attend(q, k, v)).add_(x);

  at::Tensor hidden = apply_linear(c_fc, c_fc_packed, ln_2(x));
  at::gelu_(hidden, "tanh");
  return apply_linear(c_proj_mlp, c_proj_mlp_packed, hidden).add_(x);
}
