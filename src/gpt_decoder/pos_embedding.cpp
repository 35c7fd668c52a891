/*
 * Looks up learned position vectors from one table, for positions 0 to length - 1 or a single one.
 */
#include "gpt_decoder/gpt_decoder.h"

LearnedPosEmbeddingImpl::LearnedPosEmbeddingImpl(int num_positions, int width) {
  emb = register_module("emb", torch::nn::Embedding(num_positions, width));
}

at::Tensor LearnedPosEmbeddingImpl::forward(int length) {
  return emb(at::arange(length, at::kLong)).unsqueeze(0);
}

at::Tensor LearnedPosEmbeddingImpl::get_fixed(int position) {
  // The one-element index keeps the length axis: position 5 gives [1, 1, width], equal to the last
  // row of forward(6).
  return emb(at::full({1}, position, at::kLong)).unsqueeze(0);
}
