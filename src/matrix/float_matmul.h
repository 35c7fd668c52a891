// Float32 products of LibTorch tensors through our own kernels
// (matrix/float_product.h) on LibTorch's threads, in place of at::linear
// and at::matmul where the BLAS would take them. Anything they do not cover
// (other types or devices, inputs that record gradients, broadcast batches)
// goes to LibTorch as before.
#pragma once

#include <torch/torch.h>

#include "matrix/float_product.h"

// Runs the product's work items on LibTorch's threads (inline when called
// from one of its parallel regions).
void run_float_product(const kelm_matrix::FloatProduct& p);

// x [..., in] W^T + bias for W [out, in] (stored either way round), as
// at::linear; bias may be undefined.
at::Tensor float_linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

// The same for a Linear layer.
at::Tensor float_linear(const torch::nn::Linear& layer, const at::Tensor& x);

// a [..., M, K] b [..., K, N] -> [..., M, N] for 2 to 4 dimensions, as
// at::matmul.
at::Tensor float_matmul(const at::Tensor& a, const at::Tensor& b);

