#include "matrix/float_matmul.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>

using namespace kelm_matrix;

namespace {

// Most dimensions of a product: [outer, batch, rows, cols].
constexpr int64_t MAX_DIMS = 4;

bool takes(const at::Tensor& t) {
  return !t.defined() || (t.device().is_cpu() && t.scalar_type() == at::kFloat &&
                          !(at::GradMode::is_enabled() && t.requires_grad()));
}

// A matrix with unit steps along its last dimension.
at::Tensor unit_rows(const at::Tensor& t) { return t.stride(-1) == 1 ? t : t.contiguous(); }

// The right factor b [..., K, N] as the product reads it, copied only when
// it has unit steps along neither dimension.
struct RightFactor {
  at::Tensor values;
  WeightLayout layout;
  int64_t stride;
};

RightFactor right_factor(const at::Tensor& b) {
  if (b.stride(-1) == 1) return {b, WeightLayout::kInOut, b.stride(-2)};
  if (b.stride(-2) == 1) return {b, WeightLayout::kOutIn, b.stride(-1)};
  const at::Tensor copy = b.contiguous();
  return {copy, WeightLayout::kInOut, copy.stride(-2)};
}

// t seen as [outer, batch, ., .] (a view).
at::Tensor four_dims(at::Tensor t) {
  while (t.dim() < MAX_DIMS) t = t.unsqueeze(0);
  return t;
}

}  // namespace

void run_float_product(const FloatProduct& p) {
  // Each thread takes the next item left until none is: a thread slowed by
  // the host does fewer items instead of holding up the others at the end.
  const int64_t items = float_product_items(p);
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min<int64_t>(items, at::get_num_threads()), 1, [&](int64_t, int64_t) {
    for (int64_t item = next++; item < items; item = next++) float_product_part(p, item, item + 1);
  });
}

at::Tensor float_linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  if (!takes(x) || !takes(weight) || !takes(bias) || weight.dim() != 2 || x.dim() < 1 ||
      x.size(-1) != weight.size(1) || x.numel() == 0 || (bias.defined() && bias.numel() != weight.size(0))) {
    return at::linear(x, weight, bias);
  }
  const int64_t inner = weight.size(1);
  const int64_t cols = weight.size(0);
  const at::Tensor in = unit_rows(x.reshape({-1, inner}));
  const RightFactor w = right_factor(weight.t());
  const at::Tensor b = bias.defined() ? bias.contiguous() : bias;
  std::vector<int64_t> sizes = x.sizes().vec();
  sizes.back() = cols;
  at::Tensor out = at::empty({in.size(0), cols}, x.options());
  run_float_product({in.size(0), inner, cols, in.data_ptr<float>(), in.stride(0),
                     w.values.data_ptr<float>(), w.stride, w.layout,
                     b.defined() ? b.data_ptr<float>() : nullptr, out.data_ptr<float>(), cols});
  return out.view(sizes);
}

at::Tensor float_linear(const torch::nn::Linear& layer, const at::Tensor& x) {
  return float_linear(x, layer->weight, layer->bias);
}

at::Tensor float_matmul(const at::Tensor& a, const at::Tensor& b) {
  const int64_t dims = a.dim();
  if (!takes(a) || !takes(b) || dims < 2 || dims > MAX_DIMS || b.dim() != dims ||
      a.sizes().slice(0, dims - 2) != b.sizes().slice(0, dims - 2) || a.size(-1) != b.size(-2) ||
      a.numel() == 0 || b.numel() == 0) {
    return at::matmul(a, b);
  }
  // Both seen as [outer, batch, ., .].
  const at::Tensor a4 = unit_rows(four_dims(a));
  const RightFactor w = right_factor(four_dims(b));
  const int64_t rows = a4.size(2);
  const int64_t inner = a4.size(3);
  const int64_t cols = w.values.size(3);
  at::Tensor out = at::empty({a4.size(0), a4.size(1), rows, cols}, a.options());
  for (int64_t o = 0; o < a4.size(0); ++o) {
    FloatProduct p{rows, inner, cols, a4[o].data_ptr<float>(), a4.stride(2),
                   w.values[o].data_ptr<float>(), w.stride, w.layout, nullptr,
                   out[o].data_ptr<float>(), cols};
    p.batch = a4.size(1);
    p.in_step = a4.stride(1);
    p.weight_step = w.values.stride(1);
    p.out_step = rows * cols;
    run_float_product(p);
  }
  std::vector<int64_t> sizes = a.sizes().vec();
  sizes.back() = cols;
  return out.view(sizes);
}
