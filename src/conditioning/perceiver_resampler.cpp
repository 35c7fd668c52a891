/*
 * Condenses an encoded reference of any length into a fixed number of latent rows. Learned rows
 * act as queries; in each layer attention and then a gated feed-forward add their results to the
 * running rows, and a final RMS norm and a transpose give channels-first output. The feed-forwards
 * are bare module lists run by free helpers that pick entries by index, so the order of the
 * entries matters.
 */
#include "conditioning/conditioning.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "diagnostics/log.h"
#include "matrix/float_matmul.h"

namespace {

// Keeps an all-zero row finite in RMSNorm: 0 / 1e-12 gives 0, where 0 / 0 would give NaN.
constexpr double NORM_FLOOR = 1e-12;
constexpr int FF_INPUT = 0;
constexpr int FF_OUTPUT = 2;  // index 1 holds an unused placeholder layer

// [B, L, heads * dim_head] -> [B, heads, L, dim_head]
at::Tensor split_heads(const at::Tensor& t, int32_t batch, int32_t length, int heads, int dim_head) {
  return t.reshape({batch, length, heads, dim_head}).permute({0, 2, 1, 3});
}

// The gated feed-forward of one layer: input projection, unused Linear(1, 1), output projection.
torch::nn::ModuleList make_feed_forward(int dim, int inner) {
  // The first projection is twice as wide because apply_feed_forward splits it into values and
  // gate. Dropping the middle entry would move the output layer to index 1, breaking FF_OUTPUT and
  // renaming its parameters.
  return torch::nn::ModuleList(torch::nn::Linear(dim, 2 * inner), torch::nn::Linear(1, 1),
                               torch::nn::Linear(inner, dim));
}

at::Tensor linear_of(torch::nn::ModuleListImpl& ff, int index, const at::Tensor& x) {
  const auto& layer = ff.at<torch::nn::LinearImpl>(index);
  return float_linear(x, layer.weight, layer.bias);
}

at::Tensor apply_feed_forward(torch::nn::ModuleListImpl& ff, const at::Tensor& x) {
  const auto halves = linear_of(ff, FF_INPUT, x).chunk(2, -1);
  const at::Tensor gated = halves[0] * torch::gelu(halves[1], "none");
  return linear_of(ff, FF_OUTPUT, gated);
}

}  // namespace

RMSNormImpl::RMSNormImpl(int dim_, bool scaled)
    : scale(scaled ? std::sqrt(static_cast<float>(dim_)) : 1.0f), dim(dim_) {
  gamma = register_parameter("gamma", torch::ones({dim_}));
}

at::Tensor RMSNormImpl::forward(at::Tensor x) {
  // A nonzero row is brought to length 1, then scaled; with dim 1024 and scaling on, scale is 32,
  // which makes the row's root mean square 1 before gamma.
  const at::Tensor n = x.norm(2.0, {-1}, true).clamp_min(NORM_FLOOR).expand_as(x);
  return x / n * scale * gamma;
}

PerceiverAttentionImpl::PerceiverAttentionImpl(int dim, int dim_head_, int heads_)
    : heads(heads_), dim_head(dim_head_), scale(1.0f / std::sqrt(static_cast<float>(dim_head_))) {
  const int inner = heads_ * dim_head_;
  using torch::nn::Linear;
  using torch::nn::LinearOptions;
  to_q = register_module("to_q", Linear(LinearOptions(dim, inner).bias(false)));
  to_kv = register_module("to_kv", Linear(LinearOptions(dim, 2 * inner).bias(false)));
  to_out = register_module("to_out", Linear(LinearOptions(inner, dim).bias(false)));
}

at::Tensor PerceiverAttentionImpl::forward(at::Tensor x, at::Tensor context) {
  // The queries attend to their own rows as well as to the context.
  const at::Tensor kv_input = torch::cat({x, context}, 1);
  const int32_t batch = x.size(0);
  const int32_t queries = x.size(1);
  // With 32 latents and 100 reference frames there are 132 keys, and the weights are [B, heads,
  // 32, 132].
  const int32_t keys = kv_input.size(1);
  const at::Tensor q = split_heads(float_linear(to_q, x), batch, queries, heads, dim_head);
  const auto kv = float_linear(to_kv, kv_input).chunk(2, -1);
  const at::Tensor k = split_heads(kv[0], batch, keys, heads, dim_head);
  const at::Tensor v = split_heads(kv[1], batch, keys, heads, dim_head);
  const at::Tensor weights = torch::softmax(float_matmul(q, k.transpose(-2, -1)) * scale, -1);
  const at::Tensor o = float_matmul(weights, v).permute({0, 2, 1, 3}).reshape({batch, queries, heads * dim_head});
  return float_linear(to_out, o);
}

PerceiverResamplerImpl::PerceiverResamplerImpl(int dim, int depth, int dim_head, int heads, int num_latents,
                                               int ff_mult) {
  // Two thirds of dim * ff_mult, truncated: dim 1024 and ff_mult 4 give 2730, so the first
  // projection is 5460 wide.
  const int ff_inner = static_cast<int>(2.0 * dim * ff_mult / 3.0);
  latents = register_parameter("latents", torch::randn({num_latents, dim}));
  layers = register_module("layers", torch::nn::ModuleList());
  for (int i = 0; i < depth; ++i) {
    layers->push_back(torch::nn::ModuleList(PerceiverAttention(dim, dim_head, heads),
                                            make_feed_forward(dim, ff_inner)));
  }
  norm = register_module("norm", RMSNorm(dim, true));
}

at::Tensor PerceiverResamplerImpl::forward(at::Tensor x) {
  // expand gives every batch item a view of the same learned rows; the sums below make new
  // tensors, so the parameter itself is not written.
  at::Tensor lat = latents.unsqueeze(0).expand({x.size(0), -1, -1});
  for (size_t i = 0; i < layers->size(); ++i) {
    auto& layer = layers->at<torch::nn::ModuleListImpl>(i);
    lat = lat + layer.at<PerceiverAttentionImpl>(0).forward(lat, x);
    lat = lat + apply_feed_forward(layer.at<torch::nn::ModuleListImpl>(1), lat);
  }
  const at::Tensor out = norm(lat).permute({0, 2, 1});
  log_line("[conditioning] PerceiverResampler output: [%ld, %ld, %ld]\n",
           static_cast<long>(out.size(0)), static_cast<long>(out.size(1)),
           static_cast<long>(out.size(2)));
  return out;
}
