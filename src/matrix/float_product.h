// Float32 matrix products over many rows (the decoder's passes over many
// positions, attention, the conditioning stages), computed by our own tiles
// instead of the BLAS, so that the BLAS build the process loaded does not
// matter. The weight is read in pieces of a few columns, copied once per
// piece into a small buffer the tiles read along; each tile keeps a block of
// outputs in registers (AVX-512 or AVX2 with FMA, chosen at run time, or plain
// C++). Every output sums its terms in the same order wherever its row and
// column fall, so its value depends neither on the thread count nor on the
// other rows of the product. The kernels touch no LibTorch state, so OpenMP
// worker threads may run them.
#pragma once

#include <cstdint>

namespace kelm_matrix {

// Which code computes the tiles. kAuto takes the fastest one this CPU runs;
// the others name one (for tests and measurements).
enum class FloatKernel { kAuto, kPlain, kAvx2, kAvx512 };

constexpr FloatKernel ALL_FLOAT_KERNELS[] = {FloatKernel::kPlain, FloatKernel::kAvx2,
                                             FloatKernel::kAvx512};

// Whether this build and this CPU run the kernel (kAuto and kPlain always).
bool float_kernel_available(FloatKernel kernel);

// "plain", "avx2", "avx512" ("auto" for kAuto).
const char* float_kernel_name(FloatKernel kernel);

// How the weight W of out = in . W is stored: W(k, j) is at
// data[k * stride + j] for kInOut ([inner, cols], the decoder layers' layout,
// or the right factor of a plain matrix product) and at data[j * stride + k]
// for kOutIn ([cols, inner], a Linear's own weight).
enum class WeightLayout { kInOut, kOutIn };

// Most terms of the weight a product reads at once.
constexpr int64_t MAX_PIECE_DEPTH = 256;

// For a weight stored in a form the product does not read itself (packed
// types): writes rows[j * depth + q] = W(first_term + q, first_col + j) for
// j < cols and q < depth (at most MAX_PIECE_DEPTH, first_term a multiple of
// it), each column's terms side by side as in a Linear's own weight.
using WeightPieces = void (*)(const void* weight, int64_t first_term, int64_t depth,
                              int64_t first_col, int cols, float* rows);

// out[i][j] = bias[j] + sum over k of in[i][k] * W(k, j), for `rows` x `cols`
// outputs and `inner` terms each, `batch` times: item b reads in, the weight
// and out moved on by b times their steps. in[i][k] is at
// in[i * in_stride + k] and out[i][j] at out[i * out_stride + j]; no bias
// when it is null. With `pieces`, W comes from pieces(packed_weight, ...)
// instead of `weight` (one batch item only). With `accumulate`, the outputs
// start from their current values (plus the bias) instead of the bias or zero.
// With `negative_slope` below 1 (and not below 0), each finished output v
// becomes max(v, negative_slope * v): a leaky ReLU of the result.
struct FloatProduct {
  int64_t rows;
  int64_t inner;
  int64_t cols;
  const float* in;
  int64_t in_stride;
  const float* weight;
  int64_t weight_stride;
  WeightLayout layout;
  const float* bias;
  float* out;
  int64_t out_stride;
  int64_t batch = 1;
  int64_t in_step = 0;
  int64_t weight_step = 0;
  int64_t out_step = 0;
  WeightPieces pieces = nullptr;
  const void* packed_weight = nullptr;
  bool accumulate = false;
  float negative_slope = 1.0f;
};

// The product is cut into independent work items (blocks of rows times
// pieces of columns, for every batch item); threads may take any share.
int64_t float_product_items(const FloatProduct& p, FloatKernel kernel = FloatKernel::kAuto);

// Computes the work items from `first_item` up to `end_item`.
void float_product_part(const FloatProduct& p, int64_t first_item, int64_t end_item,
                        FloatKernel kernel = FloatKernel::kAuto);

// The whole product on the calling thread.
void float_product(const FloatProduct& p, FloatKernel kernel = FloatKernel::kAuto);

}  // namespace kelm_matrix
