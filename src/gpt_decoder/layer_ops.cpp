#include "gpt_decoder/layer_ops.h"

#include "matrix/float_matmul.h"
#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/packed_linear.h"

torch::nn::LayerNorm make_layer_norm() {
  return torch::nn::LayerNorm(torch::nn::LayerNormOptions({kelm_gpt::WIDTH}));
}

at::Tensor apply_linear(const torch::nn::Linear& layer, const PackedMatrix& packed,
                        const at::Tensor& x) {
  if (packed.defined()) return packed_linear(packed, layer->bias, x);
  const at::Tensor& weight = layer->weight;
  if (x.numel() != weight.size(1)) {
    return float_linear(x, weight, layer->bias);
  }
  std::vector<int64_t> sizes = x.sizes().vec();
  sizes.back() = weight.size(0);
  return at::addmv(layer->bias, weight, x.reshape({-1})).view(sizes);
}
