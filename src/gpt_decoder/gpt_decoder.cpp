/*
 * Builds the network and the steps that a generation loop strings together: embeddings turn text
 * tokens and audio codes into rows of width 1024, the layer stack transforms them, and the last
 * row becomes a latent frame and then code scores. With a cache, a pass appends its keys and
 * values there, so later passes feed only the new positions. The rows of a prompt must therefore
 * enter in order: conditioning, text, audio start.
 */
#include "gpt_decoder/gpt_decoder.h"

#include "gpt_decoder/batched_step.h"
#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/layer_ops.h"

using namespace kelm_gpt;

GPTDecoderImpl::GPTDecoderImpl() {
  text_embedding = register_module("text_embedding", torch::nn::Embedding(TEXT_VOCAB, WIDTH));
  mel_embedding = register_module("mel_embedding", torch::nn::Embedding(AUDIO_VOCAB, WIDTH));
  text_pos_embedding =
      register_module("text_pos_embedding", LearnedPosEmbedding(TEXT_POSITIONS, WIDTH));
  mel_pos_embedding =
      register_module("mel_pos_embedding", LearnedPosEmbedding(AUDIO_POSITIONS, WIDTH));
  gpt = register_module("gpt", torch::nn::ModuleList());
  for (int i = 0; i < LAYERS; ++i) {
    // The index must equal the layer's place in the list, since the layer uses it to pick its own
    // cache entry.
    gpt->push_back(GPT2Layer(i));
  }
  gpt_ln_f = register_module("gpt_ln_f", make_layer_norm());
  final_norm = register_module("final_norm", make_layer_norm());
  text_head = register_module("text_head", torch::nn::Linear(WIDTH, TEXT_VOCAB));
  mel_head = register_module("mel_head", torch::nn::Linear(WIDTH, AUDIO_VOCAB));
}

// The paths follow the names registered in the constructor, so renaming a module there breaks the
// match. For "gpt.12.c_fc.weight" the number is "12" and the rest ".c_fc.weight".
PackedMatrix* GPTDecoderImpl::packed_slot(const std::string& parameter_path) {
  if (parameter_path == "mel_head.weight") return &mel_head_packed;
  const std::string layers = "gpt.";
  if (parameter_path.compare(0, layers.size(), layers) != 0) return nullptr;
  const size_t dot = parameter_path.find('.', layers.size());
  const std::string number = parameter_path.substr(layers.size(), dot - layers.size());
  // At most two digits, so std::stoi can neither throw nor overflow.
  if (number.empty() || number.size() > 2 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return nullptr;
  }
  const int index = std::stoi(number);
  if (index >= LAYERS) return nullptr;
  GPT2LayerImpl& layer = *gpt[index]->as<GPT2LayerImpl>();
  const std::string rest = parameter_path.substr(layers.size() + number.size());
  if (rest == ".c_attn.weight") return &layer.c_attn_packed;
  if (rest == ".c_proj.weight") return &layer.c_proj_packed;
  if (rest == ".c_fc.weight") return &layer.c_fc_packed;
  if (rest == ".c_proj_mlp.weight") return &layer.c_proj_mlp_packed;
  return nullptr;
}

at::Tensor GPTDecoderImpl::run_transformer(const at::Tensor& x, KVCache* cache,
                                           const std::function<void()>& between_layers) {
  if (cache != nullptr) {
    // An empty result falls through to the layer loop; a fused step never calls between_layers.
    if (std::optional<at::Tensor> stepped = fused_single_step(*this, x, *cache)) {
      return gpt_ln_f(*stepped);
    }
  }
  at::Tensor h = x;
  for (int i = 0; i < LAYERS; ++i) {
    h = gpt[i]->as<GPT2LayerImpl>()->forward(h, cache);
    if (between_layers && i + 1 < LAYERS) between_layers();
  }
  return gpt_ln_f(h);
}

at::Tensor GPTDecoderImpl::embed_text(const at::Tensor& text_tokens) {
  // The markers have batch size 1, so text_tokens must too. Ten tokens give 12 rows.
  const at::Tensor sequence = at::cat(
      {at::full({1, 1}, TEXT_START, at::kLong), text_tokens, at::full({1, 1}, TEXT_END, at::kLong)},
      1);
  return text_embedding(sequence) + text_pos_embedding->forward(static_cast<int>(sequence.size(1)));
}

at::Tensor GPTDecoderImpl::prompt(const at::Tensor& cond_latents, const at::Tensor& text_tokens) {
  return at::cat({cond_latents.permute({0, 2, 1}), text_prompt(text_tokens)}, 1);
}

at::Tensor GPTDecoderImpl::text_prompt(const at::Tensor& text_tokens) {
  return at::cat({embed_text(text_tokens), embed_audio_code(AUDIO_START, 0)}, 1);
}

ConditioningPrefix GPTDecoderImpl::conditioning_prefix(const at::Tensor& cond_latents) {
  torch::NoGradGuard no_grad;
  KVCache cache;
  // Run only for what it leaves in the cache; the output is dropped.
  run_transformer(cond_latents.permute({0, 2, 1}), &cache);
  return {cache.keys, cache.values};
}

at::Tensor GPTDecoderImpl::embed_audio_code(int64_t code, int position) {
  return mel_embedding(at::full({1, 1}, code, at::kLong)) + mel_pos_embedding->get_fixed(position);
}

at::Tensor GPTDecoderImpl::latent_frame(const at::Tensor& hidden) {
  const at::Tensor last = hidden.select(1, hidden.size(1) - 1);
  return final_norm(last.unsqueeze(1)).squeeze(1);
}

at::Tensor GPTDecoderImpl::code_scores(const at::Tensor& frame) {
  // squeeze(0) drops the batch dimension only when it is 1.
  return apply_linear(mel_head, mel_head_packed, frame).squeeze(0);
}

at::Tensor GPTDecoderImpl::next_code_scores(const at::Tensor& hidden) {
  return code_scores(latent_frame(hidden));
}
