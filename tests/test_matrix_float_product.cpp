// Float32 products over many rows: every kernel against a double-precision
// reference on shapes that leave partial tiles, pieces and row blocks, the
// vector kernels against the plain one, a row's result alone and among
// others, and the tensor front ends (linear, matmul, transposed convolution)
// against LibTorch's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matrix/float_matmul.h"
#include "matrix/float_product.h"

namespace {

using kelm_matrix::FloatKernel;
using kelm_matrix::FloatProduct;
using kelm_matrix::WeightLayout;

// Float rounding of sums of up to 600 products, relative to the largest output.
constexpr double kTolerance = 2e-5;

double relative_difference(const at::Tensor& actual, const at::Tensor& expected) {
  return (actual.to(at::kDouble) - expected.to(at::kDouble)).abs().max().item<double>() /
         expected.abs().max().item<double>();
}

std::vector<FloatKernel> available_kernels() {
  std::vector<FloatKernel> kernels;
  for (const FloatKernel k : kelm_matrix::ALL_FLOAT_KERNELS) {
    if (kelm_matrix::float_kernel_available(k)) kernels.push_back(k);
  }
  return kernels;
}

struct Shape {
  int64_t batch;
  int64_t rows;
  int64_t inner;
  int64_t cols;
  WeightLayout layout;
  bool bias;
};

// Rows below and past one tile and past one row block of 256; inner
// dimensions below and past one piece of 256 terms; columns below, between
// and past the tile widths (16 and 32) and vector widths (8 and 16).
const Shape kShapes[] = {
    {1, 1, 1, 1, WeightLayout::kInOut, true},    {1, 7, 3, 17, WeightLayout::kOutIn, false},
    {1, 13, 257, 45, WeightLayout::kInOut, true}, {1, 37, 600, 33, WeightLayout::kOutIn, true},
    {3, 9, 65, 31, WeightLayout::kInOut, false},  {2, 300, 19, 70, WeightLayout::kOutIn, true},
};

std::string shape_name(const Shape& s) {
  return std::to_string(s.batch) + "x" + std::to_string(s.rows) + "x" + std::to_string(s.inner) +
         "x" + std::to_string(s.cols) + (s.layout == WeightLayout::kInOut ? " in-out" : " out-in");
}

// Inputs with rows one float longer than needed and a weight stored in the
// shape's layout, also with a longer stride, so that strides are honoured.
struct Operands {
  at::Tensor in;      // [batch, rows, inner + 1]
  at::Tensor weight;  // [batch, inner, cols + 1] or [batch, cols, inner + 1]
  at::Tensor bias;    // [cols] or undefined
  at::Tensor out;     // [batch, rows, cols + 2]

  explicit Operands(const Shape& s) {
    in = at::randn({s.batch, s.rows, s.inner + 1});
    weight = s.layout == WeightLayout::kInOut ? at::randn({s.batch, s.inner, s.cols + 1})
                                              : at::randn({s.batch, s.cols, s.inner + 1});
    if (s.bias) bias = at::randn({s.cols});
    out = at::full({s.batch, s.rows, s.cols + 2}, 1e30f);
  }

  FloatProduct product(const Shape& s, int64_t first_row, int64_t rows) {
    FloatProduct p{rows,
                   s.inner,
                   s.cols,
                   in.data_ptr<float>() + first_row * in.stride(1),
                   in.stride(1),
                   weight.data_ptr<float>(),
                   weight.stride(1),
                   s.layout,
                   bias.defined() ? bias.data_ptr<float>() : nullptr,
                   out.data_ptr<float>() + first_row * out.stride(1),
                   out.stride(1)};
    p.batch = s.batch;
    p.in_step = in.stride(0);
    p.weight_step = weight.stride(0);
    p.out_step = out.stride(0);
    return p;
  }

  // W as [batch, inner, cols].
  at::Tensor weight_matrix(const Shape& s) const {
    return s.layout == WeightLayout::kInOut ? weight.narrow(2, 0, s.cols)
                                            : weight.narrow(2, 0, s.inner).transpose(1, 2);
  }

  at::Tensor reference(const Shape& s) const {
    at::Tensor r = at::matmul(in.narrow(2, 0, s.inner).to(at::kDouble),
                              weight_matrix(s).to(at::kDouble));
    return bias.defined() ? r + bias.to(at::kDouble) : r;
  }

  at::Tensor result(const Shape& s) const { return out.narrow(2, 0, s.cols).clone(); }
};

TEST(FloatProduct, EveryKernelMatchesDoublePrecisionAndThePlainKernel) {
  at::manual_seed(11);
  for (const Shape& s : kShapes) {
    Operands o(s);
    kelm_matrix::float_product(o.product(s, 0, s.rows), FloatKernel::kPlain);
    const at::Tensor plain = o.result(s);
    const at::Tensor reference = o.reference(s);
    for (const FloatKernel kernel : available_kernels()) {
      SCOPED_TRACE(shape_name(s) + " " + kelm_matrix::float_kernel_name(kernel));
      o.out.fill_(1e30f);
      kelm_matrix::float_product(o.product(s, 0, s.rows), kernel);
      const at::Tensor result = o.result(s);
      EXPECT_LT(relative_difference(result, reference), kTolerance);
      EXPECT_LT(relative_difference(result, plain), kTolerance);
      // Past the columns nothing is written.
      EXPECT_TRUE(o.out.narrow(2, s.cols, 2).eq(1e30f).all().item<bool>());
    }
  }
}

TEST(FloatProduct, ARowGivesTheSameBitsAloneAndInAnyShareOfItems) {
  at::manual_seed(12);
  const Shape s{1, 300, 600, 70, WeightLayout::kInOut, true};
  Operands o(s);
  const FloatProduct whole = o.product(s, 0, s.rows);
  const int64_t items = kelm_matrix::float_product_items(whole);
  ASSERT_GT(items, 2);
  // Items in two uneven shares, as two threads might take them.
  kelm_matrix::float_product_part(whole, 0, items / 3);
  kelm_matrix::float_product_part(whole, items / 3, items);
  const at::Tensor together = o.result(s);
  for (const int64_t row : {0L, 7L, 151L, 299L}) {
    o.out.fill_(0.0f);
    kelm_matrix::float_product(o.product(s, row, 1));
    EXPECT_TRUE(at::equal(o.result(s)[0][row], together[0][row])) << "row " << row;
  }
}

TEST(FloatProduct, TensorFrontEndsAgreeWithLibTorch) {
  at::manual_seed(13);
  torch::NoGradGuard no_grad;
  const at::Tensor x = at::randn({2, 19, 40});
  const at::Tensor out_in = at::randn({23, 40});
  const at::Tensor in_out = at::randn({40, 23}).t();  // the decoder layers' layout
  const at::Tensor bias = at::randn({23});
  for (const at::Tensor& weight : {out_in, in_out}) {
    EXPECT_LT(relative_difference(float_linear(x, weight, bias), at::linear(x, weight, bias)),
              kTolerance);
    EXPECT_LT(relative_difference(float_linear(x, weight, {}), at::linear(x, weight)), kTolerance);
  }
  // Heads split out of rows of a wider matrix, and a transposed right factor.
  const at::Tensor q = at::randn({1, 9, 4, 16}).permute({0, 2, 1, 3});
  const at::Tensor k = at::randn({1, 11, 4, 16}).permute({0, 2, 1, 3});
  const at::Tensor scores = float_matmul(q, k.transpose(-2, -1));
  EXPECT_EQ(scores.sizes(), (std::vector<int64_t>{1, 4, 9, 11}));
  EXPECT_LT(relative_difference(scores, at::matmul(q, k.transpose(-2, -1))), kTolerance);
  const at::Tensor v = at::randn({1, 4, 11, 16});
  EXPECT_LT(relative_difference(float_matmul(scores, v), at::matmul(scores, v)), kTolerance);
  const at::Tensor a = at::randn({5, 40});
  EXPECT_LT(relative_difference(float_matmul(a, out_in.t()), at::matmul(a, out_in.t())), kTolerance);
}

TEST(FloatProduct, InputsThatRecordGradientsStillGetThem) {
  torch::AutoGradMode recording(true);
  const at::Tensor x = torch::randn({3, 8}, torch::requires_grad());
  const at::Tensor weight = at::randn({5, 8});
  float_linear(x, weight, {}).sum().backward();
  EXPECT_TRUE(at::allclose(x.grad(), weight.sum(0).expand({3, 8})));
}

}  // namespace
