// Conditioning encoder and perceiver resampler: reference GPT mel ->
// 32 conditioning latents of width 1024.
#pragma once

#include <torch/torch.h>

// Multi-head self-attention over time with a residual on the normalised input.
class AttentionBlockImpl : public torch::nn::Module {
 public:
  AttentionBlockImpl(int channels, int num_heads);
  ~AttentionBlockImpl() override = default;
  at::Tensor forward(at::Tensor x);  // [B, ch, T] -> [B, ch, T]

  torch::nn::GroupNorm norm{nullptr};
  torch::nn::Conv1d qkv{nullptr};
  torch::nn::Conv1d proj_out{nullptr};
  int num_heads;
  int head_dim;
};
TORCH_MODULE(AttentionBlock);

class ConditioningEncoderImpl : public torch::nn::Module {
 public:
  ConditioningEncoderImpl(int spec_dim, int embedding_dim, int num_heads, int num_blocks);
  ~ConditioningEncoderImpl() override = default;
  at::Tensor forward(at::Tensor x);  // [B, 80, T] -> [B, 1024, T]

  torch::nn::Conv1d init{nullptr};
  torch::nn::ModuleList attn{nullptr};
};
TORCH_MODULE(ConditioningEncoder);

class RMSNormImpl : public torch::nn::Module {
 public:
  RMSNormImpl(int dim, bool scaled);
  ~RMSNormImpl() override = default;
  at::Tensor forward(at::Tensor x);

  at::Tensor gamma;
  float scale;
  int dim;
};
TORCH_MODULE(RMSNorm);

class PerceiverAttentionImpl : public torch::nn::Module {
 public:
  PerceiverAttentionImpl(int dim, int dim_head, int heads);
  ~PerceiverAttentionImpl() override = default;
  at::Tensor forward(at::Tensor x, at::Tensor context);  // [B, N, dim], [B, M, dim] -> [B, N, dim]

  torch::nn::Linear to_q{nullptr};
  torch::nn::Linear to_kv{nullptr};
  torch::nn::Linear to_out{nullptr};
  int heads;
  int dim_head;
  float scale;
};
TORCH_MODULE(PerceiverAttention);

class PerceiverResamplerImpl : public torch::nn::Module {
 public:
  PerceiverResamplerImpl(int dim, int depth, int dim_head, int heads, int num_latents,
                         int ff_mult);
  ~PerceiverResamplerImpl() override = default;
  at::Tensor forward(at::Tensor x);  // [B, T, 1024] -> [B, 1024, 32]

  at::Tensor latents;
  torch::nn::ModuleList layers{nullptr};
  RMSNorm norm{nullptr};
};
TORCH_MODULE(PerceiverResampler);
