#include "gpt_decoder/packed_linear.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <vector>

#include "gpt_decoder/packed_kernels.h"
#include "gpt_decoder/vector_dequantise.h"
#include "matrix/float_matmul.h"
#include "matrix/prefetch.h"

using namespace kelm_gpt;

namespace {

// Rows per task of the parallel loops.
constexpr int64_t ROWS_PER_TASK = 16;
// From this many input rows on (the prompt and cache-free passes), a product
// converts the weight to floats once per piece for all rows and runs the
// float32 tiles: with many rows the arithmetic, not the weight's bytes, sets
// the time, and the tiles do it faster than the integer row products. Fewer
// rows (steps) keep the integer products, whose bits do not depend on how
// many rows run together.
constexpr int64_t FLOAT_TILE_ROWS = 8;

void dequantise_rows(const PackedMatrix& weight, int64_t first, int64_t count, float* out) {
  at::parallel_for(0, count, ROWS_PER_TASK, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      dequantise(weight.type, weight.row(first + r), weight.cols, out + r * weight.cols);
    }
  });
}

// The float32 values of terms [first_term, first_term + depth) of weight rows
// first_col .. first_col + cols, each row's terms side by side. Each row's
// next piece, which the same work item converts next, is asked of the cache
// beforehand (a 60-row pass over q8 decoder layers: about 15 % less time at
// 1 and 2 threads).
void packed_piece(const void* packed, int64_t first_term, int64_t depth, int64_t first_col,
                  int cols, float* rows) {
  const PackedMatrix& weight = *static_cast<const PackedMatrix*>(packed);
  const int64_t skipped = *weight_bytes(weight.type, first_term);
  const int64_t piece_bytes = *weight_bytes(weight.type, depth);
  const int64_t next_terms = std::clamp<int64_t>(weight.cols - first_term - depth, 0, depth);
  const int64_t next_bytes = *weight_bytes(weight.type, next_terms);
  for (int j = 0; j < cols; ++j) {
    const uint8_t* row = weight.row(first_col + j) + skipped;
    kelm_matrix::prefetch_bytes(row + piece_bytes, next_bytes);
    vector_dequantise(weight.type, row, depth, rows + j * depth);
  }
}

at::Tensor tiled_product(const PackedMatrix& weight, const at::Tensor& bias, const at::Tensor& x2d) {
  const at::Tensor in = x2d.contiguous();
  const at::Tensor b = bias.contiguous();
  at::Tensor out = at::empty({in.size(0), weight.rows}, x2d.options());
  kelm_matrix::FloatProduct p{in.size(0), weight.cols, weight.rows, in.data_ptr<float>(),
                              weight.cols, nullptr, 0, kelm_matrix::WeightLayout::kOutIn,
                              b.data_ptr<float>(), out.data_ptr<float>(), weight.rows};
  p.pieces = packed_piece;
  p.packed_weight = &weight;
  run_float_product(p);
  return out;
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
  const at::Tensor result = x2d.size(0) >= FLOAT_TILE_ROWS ? tiled_product(weight, bias, x2d)
                                                           : direct_product(weight, bias, x2d);
  return result.view(sizes);
}

at::Tensor packed_to_float(const PackedMatrix& weight) {
  at::Tensor values = at::empty({weight.rows, weight.cols}, at::kFloat);
  dequantise_rows(weight, 0, weight.rows, values.data_ptr<float>());
  return values;
}
