#include "conditioning/conditioning.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "diagnostics/log.h"

namespace {

constexpr int NORM_GROUPS = 32;
constexpr int QKV_PARTS = 3;  // query, key, value

}  // namespace

AttentionBlockImpl::AttentionBlockImpl(int channels, int heads)
    : num_heads(heads), head_dim(channels / heads) {
  norm = register_module("norm", torch::nn::GroupNorm(torch::nn::GroupNormOptions(NORM_GROUPS, channels)));
  qkv = register_module("qkv", torch::nn::Conv1d(torch::nn::Conv1dOptions(channels, QKV_PARTS * channels, 1)));
  proj_out = register_module("proj_out", torch::nn::Conv1d(torch::nn::Conv1dOptions(channels, channels, 1)));
}

at::Tensor AttentionBlockImpl::forward(at::Tensor x) {
  const int32_t batch = x.size(0);
  const int32_t channels = x.size(1);
  const int32_t time = x.size(2);
  // The residual below is taken on the normalised input, not the raw one.
  x = norm(x);
  // Output channel s * channels + h * head_dim + d is part s of head h at position d.
  const at::Tensor parts = qkv(x).reshape({batch, QKV_PARTS, num_heads, head_dim, time});
  auto part = [&](int64_t index) { return parts.select(1, index).permute({0, 1, 3, 2}); };
  const at::Tensor q = part(0);
  const at::Tensor k = part(1);
  const at::Tensor v = part(2);
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  const at::Tensor weights = torch::softmax(torch::matmul(q, k.transpose(-2, -1)) * scale, -1);
  const at::Tensor h = torch::matmul(weights, v).permute({0, 1, 3, 2}).reshape({batch, channels, time});
  return x + proj_out(h);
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
