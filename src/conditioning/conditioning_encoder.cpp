#include "conditioning/conditioning.h"

#include <ATen/Parallel.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "diagnostics/log.h"
#include "matrix/float_product.h"

namespace {

constexpr int NORM_GROUPS = 32;
constexpr int QKV_PARTS = 3;  // query, key, value
constexpr int64_t QUERY = 0;
constexpr int64_t KEY = 1;
constexpr int64_t VALUE = 2;

// out [rows, cols] = a [rows, inner] . W, all with unit steps along their
// rows, on the calling thread.
void product_into(const at::Tensor& a, const at::Tensor& weight, kelm_matrix::WeightLayout layout,
                  at::Tensor& out) {
  kelm_matrix::float_product({a.size(0), a.size(1), out.size(1), a.data_ptr<float>(), a.stride(0),
                           weight.data_ptr<float>(), weight.stride(0), layout, nullptr,
                           out.data_ptr<float>(), out.stride(0)});
}

// Attention of every head of every item, parts [B, 3, heads, head_dim, T] ->
// [B, heads * head_dim, T]. Heads are shared out among the threads, each head
// running its products single-threaded with its [T, T] scores kept in the
// thread's cache, and writing its rows of the result in place.
at::Tensor attend_per_head(const at::Tensor& parts, float scale) {
  const int64_t batch = parts.size(0);
  const int64_t heads = parts.size(2);
  const int64_t head_dim = parts.size(3);
  const int64_t time = parts.size(4);
  at::Tensor out = at::empty({batch, heads * head_dim, time}, parts.options());
  at::parallel_for(0, batch * heads, 1, [&](int64_t begin, int64_t end) {
    at::Tensor scores = at::empty({time, time}, parts.options());
    at::Tensor weights = at::empty({time, time}, parts.options());
    at::Tensor queries = at::empty({time, head_dim}, parts.options());
    for (int64_t i = begin; i < end; ++i) {
      const at::Tensor head = parts[i / heads].select(1, i % heads);  // [3, head_dim, T]
      // scores[t, key] = sum over d of query[d, t] * key[d, key].
      queries.copy_(head[QUERY].t());
      product_into(queries, head[KEY], kelm_matrix::WeightLayout::kInOut, scores);
      scores.mul_(scale);
      at::softmax_out(weights, scores, -1);
      // Rows d of this head: sum over keys of weights[t, key] * value[d, key].
      at::Tensor rows = out[i / heads].narrow(0, (i % heads) * head_dim, head_dim);
      product_into(head[VALUE], weights, kelm_matrix::WeightLayout::kOutIn, rows);
    }
  });
  return out;
}

}  // namespace

AttentionBlockImpl::AttentionBlockImpl(int channels, int heads)
    : num_heads(heads), head_dim(channels / heads) {
  norm = register_module("norm", torch::nn::GroupNorm(torch::nn::GroupNormOptions(NORM_GROUPS, channels)));
  qkv = register_module("qkv", torch::nn::Conv1d(torch::nn::Conv1dOptions(channels, QKV_PARTS * channels, 1)));
  proj_out = register_module("proj_out", torch::nn::Conv1d(torch::nn::Conv1dOptions(channels, channels, 1)));
}

at::Tensor AttentionBlockImpl::forward(at::Tensor x) {
  const int32_t batch = x.size(0);
  const int32_t time = x.size(2);
  // The residual below is taken on the normalised input, not the raw one.
  x = norm(x);
  // Output channel s * channels + h * head_dim + d is part s of head h at position d.
  const at::Tensor parts = qkv(x).reshape({batch, QKV_PARTS, num_heads, head_dim, time});
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  return x + proj_out(attend_per_head(parts, scale));
}

ConditioningEncoderImpl::ConditioningEncoderImpl(int spec_dim, int embedding_dim, int num_heads,
                                                 int num_blocks) {
  init = register_module("init", torch::nn::Conv1d(torch::nn::Conv1dOptions(spec_dim, embedding_dim, 1)));
  attn = register_module("attn", torch::nn::ModuleList());
  for (int i = 0; i < num_blocks; ++i) attn->push_back(AttentionBlock(embedding_dim, num_heads));
}

at::Tensor ConditioningEncoderImpl::forward(at::Tensor x) {
  x = init(x);
  for (size_t i = 0; i < attn->size(); ++i) x = attn->at<AttentionBlockImpl>(i).forward(x);
  log_line("[conditioning] CondEncoder output: [%ld, %ld, %ld]\n", static_cast<long>(x.size(0)),
           static_cast<long>(x.size(1)), static_cast<long>(x.size(2)));
  return x;
}
