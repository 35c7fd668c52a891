// Building blocks shared by the decoder's layers.
#pragma once

#include <torch/torch.h>

#include "manifest_loader/weight_format.h"

// Layer norm over the model width with learned weight and bias, epsilon 1e-5.
torch::nn::LayerNorm make_layer_norm();

// layer(x) for x [..., in], with `packed` as the weight when it is defined.
// A single row (batch 1, one position, the shape of every generation step)
// goes through a matrix-vector product, which is about twice as fast as the
// matrix-matrix path LibTorch takes for one row; more rows through our own
// float products (matrix/float_matmul.h).
at::Tensor apply_linear(const torch::nn::Linear& layer, const PackedMatrix& packed,
                        const at::Tensor& x);
