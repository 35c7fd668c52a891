/*
 * Computes weight . x + bias along one of several paths, chosen by whether packed weights exist,
 * how many input rows there are and whether raw memory can be read. The direct one-row path
 * bypasses LibTorch's operators, so the tensors are checked before it is taken.
 */
#include "gpt_decoder/layer_ops.h"

#include <ATen/Parallel.h>

#include "gpt_decoder/gpt_constants.h"
#include "gpt_decoder/packed_linear.h"
#include "gpt_decoder/step_kernels.h"
#include "matrix/float_matmul.h"

using namespace kelm_gpt;

namespace {

// Guards the raw pointer reads in one_row_product: autograd would not record them, so a tensor
// that needs gradients is refused while grad mode is on. The defined() test must come first.
bool is_plain_float(const at::Tensor& t) {
  return t.defined() && t.device().is_cpu() && t.scalar_type() == at::kFloat && t.is_contiguous() &&
         !(at::GradMode::is_enabled() && t.requires_grad());
}

// weight [rows, cols] row-major . x + bias for one input row, the rows shared
// out among LibTorch's threads in whole groups of the row kernel.
at::Tensor one_row_product(const at::Tensor& weight, const at::Tensor& bias, const at::Tensor& x) {
  const DenseRows d{weight.data_ptr<float>(), bias.data_ptr<float>(), weight.size(0), weight.size(1)};
  at::Tensor out = at::empty({d.rows}, x.options());
  const float* in = x.data_ptr<float>();
  // Rounds up so a partial last group is kept: 10 rows in groups of 4 would give 3 groups, the
  // last cut to rows 8 and 9 below.
  const int64_t groups = (d.rows + DENSE_SHARE_GROUP - 1) / DENSE_SHARE_GROUP;
  at::parallel_for(0, groups, 1, [&](int64_t begin, int64_t end) {
    dense_rows(d, in, {begin * DENSE_SHARE_GROUP, std::min(end * DENSE_SHARE_GROUP, d.rows)},
               out.data_ptr<float>());
  });
  return out;
}

}  // namespace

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
  // The result keeps x's leading dimensions; only the last changes, from columns to rows.
  std::vector<int64_t> sizes = x.sizes().vec();
  sizes.back() = weight.size(0);
  if (is_plain_float(weight) && is_plain_float(layer->bias) && is_plain_float(x) && weight.dim() == 2) {
    return one_row_product(weight, layer->bias, x).view(sizes);
  }
  // Also serves gradients and non-contiguous inputs, which reshape flattens.
  return at::addmv(layer->bias, weight, x.reshape({-1})).view(sizes);
}
