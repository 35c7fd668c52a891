#include "gpt_decoder/packed_linear.h"

#include <ATen/Parallel.h>

#include <algorithm>

#include "gpt_decoder/packed_kernels.h"

using namespace kelm_gpt;

namespace {

// Rows per task of the parallel loops.
constexpr int64_t ROWS_PER_TASK = 16;

void dequantise_rows(const PackedMatrix& weight, int64_t first, int64_t count, float* out) {
  at::parallel_for(0, count, ROWS_PER_TASK, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      dequantise(weight.type, weight.row(first + r), weight.cols, out + r * weight.cols);
    }
  });
}

// Every input row against the packed rows directly, each weight row read
// once for tiles of input rows.
at::Tensor direct_product(const PackedMatrix& weight, const at::Tensor& bias, const at::Tensor& x2d) {
  const at::Tensor in = x2d.contiguous();
  const at::Tensor b = bias.contiguous();
  const int64_t count = in.size(0);
  at::Tensor out = at::empty({count, weight.rows}, x2d.options());
  ProductInput input;
  input.take(weight.type, in.data_ptr<float>(), count, weight.cols, weight.cols);
  at::parallel_for(0, count, 1, [&](int64_t begin, int64_t end) { input.quantise({begin, end}); });
  const PackedRows rows = packed_rows_of(weight, b.data_ptr<float>());
  at::parallel_for(0, weight.rows, ROWS_PER_TASK, [&](int64_t begin, int64_t end) {
    packed_product(rows, input, {begin, end}, out.data_ptr<float>(), weight.rows);
  });
  return out;
}

}  // namespace

at::Tensor packed_linear(const PackedMatrix& weight, const at::Tensor& bias, const at::Tensor& x) {
  TORCH_CHECK(x.size(-1) == weight.cols && bias.numel() == weight.rows,
              "packed_linear: input or bias does not fit the weight");
  std::vector<int64_t> sizes = x.sizes().vec();
  sizes.back() = weight.rows;
  const at::Tensor x2d = x.reshape({-1, weight.cols});
  const at::Tensor result = direct_product(weight, bias, x2d);
  return result.view(sizes);
}

at::Tensor packed_to_float(const PackedMatrix& weight) {
  at::Tensor values = at::empty({weight.rows, weight.cols}, at::kFloat);
  dequantise_rows(weight, 0, weight.rows, values.data_ptr<float>());
  return values;
}
