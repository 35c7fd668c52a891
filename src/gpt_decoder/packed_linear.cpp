#include "gpt_decoder/packed_linear.h"

#include <ATen/Parallel.h>

#include <algorithm>

#include "gpt_decoder/packed_kernels.h"

using namespace kelm_gpt;

namespace {

// Output rows dequantised at a time for many-row inputs: 128 rows of 4096
// floats (2 MiB) stay in the cache between their dequantisation and the product.
constexpr int64_t SCRATCH_ROWS = 128;
// Rows per task of the parallel loops.
constexpr int64_t ROWS_PER_TASK = 16;

void dequantise_rows(const PackedMatrix& weight, int64_t first, int64_t count, float* out) {
  at::parallel_for(0, count, ROWS_PER_TASK, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      dequantise(weight.type, weight.row(first + r), weight.cols, out + r * weight.cols);
    }
  });
}

at::Tensor single_row(const PackedMatrix& weight, const at::Tensor& bias, const at::Tensor& x) {
  const at::Tensor in = x.reshape({-1}).contiguous();
  const at::Tensor b = bias.contiguous();
  at::Tensor out = at::empty({weight.rows}, x.options());
  const PackedRows rows = packed_rows_of(weight, b.data_ptr<float>());
  at::parallel_for(0, weight.rows, ROWS_PER_TASK, [&](int64_t begin, int64_t end) {
    packed_rows(rows, in.data_ptr<float>(), {begin, end}, out.data_ptr<float>());
  });
  return out;
}

at::Tensor many_rows(const PackedMatrix& weight, const at::Tensor& bias, const at::Tensor& x2d) {
  at::Tensor out = at::empty({x2d.size(0), weight.rows}, x2d.options());
  at::Tensor scratch = at::empty({std::min(SCRATCH_ROWS, weight.rows), weight.cols}, x2d.options());
  for (int64_t first = 0; first < weight.rows; first += SCRATCH_ROWS) {
    const int64_t count = std::min(SCRATCH_ROWS, weight.rows - first);
    const at::Tensor block = scratch.narrow(0, 0, count);
    dequantise_rows(weight, first, count, block.data_ptr<float>());
    out.narrow(1, first, count).copy_(at::addmm(bias.narrow(0, first, count), x2d, block.t()));
  }
  return out;
}

}  // namespace

at::Tensor packed_linear(const PackedMatrix& weight, const at::Tensor& bias, const at::Tensor& x) {
  TORCH_CHECK(x.size(-1) == weight.cols && bias.numel() == weight.rows,
              "packed_linear: input or bias does not fit the weight");
  std::vector<int64_t> sizes = x.sizes().vec();
  sizes.back() = weight.rows;
  const at::Tensor result = x.numel() == weight.cols
                                ? single_row(weight, bias, x)
                                : many_rows(weight, bias, x.reshape({-1, weight.cols}));
  return result.view(sizes);
}

at::Tensor packed_to_float(const PackedMatrix& weight) {
  at::Tensor values = at::empty({weight.rows, weight.cols}, at::kFloat);
  dequantise_rows(weight, 0, weight.rows, values.data_ptr<float>());
  return values;
}
