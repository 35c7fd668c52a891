// GPT-2 style autoregressive decoder: audio-code generation with a key/value
// cache, and the cache-free latent pass.
#pragma once

#include <torch/torch.h>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "gpt_decoder/generation_progress.h"
#include "manifest_loader/weight_format.h"

// Per-layer keys and values [B, 16, S, 64] of one generation. keys[l] and
// values[l] view the first S positions of per-layer buffers with room for
// more, so that a pass writes its new positions in place instead of copying
// the whole cache; a buffer that runs out of room is replaced by one of twice
// the size. The first pass makes the buffers of all layers with room for
// `reserved_positions` (at least what it needs).
struct KVCache {
  std::vector<at::Tensor> keys;
  std::vector<at::Tensor> values;
  std::vector<at::Tensor> key_buffers;    // [B, 16, room, 64]
  std::vector<at::Tensor> value_buffers;
  int64_t reserved_positions = 0;
};

// The keys and values [1, 16, 32, 64] of each layer at a voice's 32
// conditioning positions. Those positions open every prompt and attend only to
// each other, so they are the same for every text: computed once per voice
// (7.5 MiB), they start the cache of each generation with it.
struct ConditioningPrefix {
  std::vector<at::Tensor> keys;
  std::vector<at::Tensor> values;
};

// The sampling settings of one generation.
struct SamplingSettings {
  float temperature;
  int top_k;
  float top_p;
  float repetition_penalty;
  int max_tokens;
  // Draws from this generator; none: LibTorch's default generator.
  std::optional<at::Generator> generator;
  // Set from any thread to stop before the next step; may be null.
  const std::atomic<bool>* cancel = nullptr;
  // Whether the steps after the prompt pass may run in the process-wide
  // batches of concurrent generations (kelm_batch::run_batched).
  bool batched = false;
  // Told of each code as it is made; may be null.
  GenerationProgress* progress = nullptr;
};

// Called after each sampled audio code (never the stop code) with the code and
// the latent frame [1, 1024] of the state it was sampled from; returns false
// to stop generation.
using CodeObserver = std::function<bool(int code, const at::Tensor& frame)>;

// What one generation produced.
struct Generation {
  at::Tensor codes;    // int64 [1, n]
  at::Tensor latents;  // [1, max(n - 3, 0), 1024]: the frames kept for the vocoder
  bool stopped_by_observer = false;
  bool cancelled = false;  // the cancel flag stopped it
};

class LearnedPosEmbeddingImpl : public torch::nn::Module {
 public:
  LearnedPosEmbeddingImpl(int num_positions, int width);
  ~LearnedPosEmbeddingImpl() override = default;
  at::Tensor forward(int length);       // [1, length, width]
  at::Tensor get_fixed(int position);   // [1, 1, width]

  torch::nn::Embedding emb{nullptr};
};
TORCH_MODULE(LearnedPosEmbedding);

class GPT2LayerImpl : public torch::nn::Module {
 public:
  explicit GPT2LayerImpl(int layer_index);
  ~GPT2LayerImpl() override = default;
  at::Tensor forward(at::Tensor x, KVCache* cache);  // [B, T, 1024]

  torch::nn::LayerNorm ln_1{nullptr};
  torch::nn::LayerNorm ln_2{nullptr};
  torch::nn::Linear c_attn{nullptr};
  torch::nn::Linear c_proj{nullptr};
  torch::nn::Linear c_fc{nullptr};
  torch::nn::Linear c_proj_mlp{nullptr};
  // Packed forms of the four weights; a defined one stands in for its
  // Linear's weight, which is then left empty.
  PackedMatrix c_attn_packed;
  PackedMatrix c_proj_packed;
  PackedMatrix c_fc_packed;
  PackedMatrix c_proj_mlp_packed;
  int32_t layer_index;
};
TORCH_MODULE(GPT2Layer);

class GPTDecoderImpl : public torch::nn::Module {
 public:
  GPTDecoderImpl();
  ~GPTDecoderImpl() override = default;

  // `between_layers`, when given, is called after each layer but the last
  // (where a long pass may let other work run).
  at::Tensor run_transformer(const at::Tensor& x, KVCache* cache,
                             const std::function<void()>& between_layers = {});

  // The generation prompt: conditioning rows, the embedded text and the audio
  // start code, [1, 32 + L + 3, 1024].
  at::Tensor prompt(const at::Tensor& cond_latents, const at::Tensor& text_tokens);
  // The prompt after its conditioning rows: [1, L + 3, 1024].
  at::Tensor text_prompt(const at::Tensor& text_tokens);
  // The cache of the conditioning rows cond_latents [1, 1024, 32].
  ConditioningPrefix conditioning_prefix(const at::Tensor& cond_latents);
  // One audio code at one audio position: [1, 1, 1024].
  at::Tensor embed_audio_code(int64_t code, int position);
  // The latent frame [1, 1024] of the last position of a transformer output.
  at::Tensor latent_frame(const at::Tensor& hidden);
  // Code scores [1026] of a latent frame.
  at::Tensor code_scores(const at::Tensor& frame);
  // Code scores [1026] from the last position of a transformer output.
  at::Tensor next_code_scores(const at::Tensor& hidden);

  // cond_latents [1, 1024, 32], text_tokens int64 [1, L] -> codes int64 [1, n]
  at::Tensor generate(const at::Tensor& cond_latents, const at::Tensor& text_tokens,
                      float temperature, int top_k, float top_p, float repetition_penalty,
                      int max_tokens);

  // Generation that also keeps the latent frames it sampled from, so that no
  // second pass is needed, and reports each code to `observer` (may be empty).
  // Prints the same lines as generate and extract_latents. With `prefix` (the
  // conditioning_prefix of cond_latents) the prompt pass starts from it.
  Generation generate_with_latents(const at::Tensor& cond_latents, const at::Tensor& text_tokens,
                                   const SamplingSettings& settings, const CodeObserver& observer,
                                   const ConditioningPrefix* prefix = nullptr);

  int sample_token(const at::Tensor& logits, float temperature, int top_k, float top_p,
                   float repetition_penalty, const std::vector<int>& previous_tokens,
                   std::optional<at::Generator> generator = std::nullopt);

  // The cache-free second pass over prompt and codes -> latents [1, M - 3, 1024]
  at::Tensor extract_latents(const at::Tensor& cond_latents, const at::Tensor& text_tokens,
                             const at::Tensor& codes);

  torch::nn::Embedding text_embedding{nullptr};
  torch::nn::Embedding mel_embedding{nullptr};
  LearnedPosEmbedding text_pos_embedding{nullptr};
  LearnedPosEmbedding mel_pos_embedding{nullptr};
  torch::nn::ModuleList gpt{nullptr};
  torch::nn::LayerNorm gpt_ln_f{nullptr};
  torch::nn::LayerNorm final_norm{nullptr};
  torch::nn::Linear text_head{nullptr};
  torch::nn::Linear mel_head{nullptr};
  PackedMatrix mel_head_packed;  // as the layers' packed weights

  // The packed slot of a parameter that may be kept packed (the layers' four
  // weights, "gpt.<i>.c_attn.weight" and so on, and "mel_head.weight"), null
  // for any other path.
  PackedMatrix* packed_slot(const std::string& parameter_path);

 private:
  struct CodeLoop;
  // The sampling loop shared by both generations.
  CodeLoop sample_codes(const at::Tensor& cond_latents, const at::Tensor& text_tokens,
                        const SamplingSettings& settings, const CodeObserver& observer,
                        const ConditioningPrefix* prefix);
  // 261, text_tokens, 0 embedded with text positions 0 .. L + 1: [1, L + 2, 1024].
  at::Tensor embed_text(const at::Tensor& text_tokens);
};
TORCH_MODULE(GPTDecoder);

// The scores sample_token draws from, after repetition penalty, temperature,
// top-k and top-p; removed entries are -inf. logits stays unchanged.
at::Tensor gpt_filter_scores(const at::Tensor& logits, float temperature, int top_k, float top_p,
                             float repetition_penalty, const std::vector<int>& previous_tokens);
