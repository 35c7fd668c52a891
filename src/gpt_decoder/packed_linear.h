// Linear layers whose weight is kept packed (float16, q8 or q4) instead of in the
// Linear's own float32 weight, which is then left empty.
#pragma once

#include <torch/torch.h>

#include "manifest_loader/weight_format.h"

// x [..., cols] W^T + bias for a packed W [rows, cols], on LibTorch's
// threads, through packed_product for any number of rows: the weights are
// converted in registers (float16) or take integer products (q8, q4), so that
// no float32 copy of any weight exists.
at::Tensor packed_linear(const PackedMatrix& weight, const at::Tensor& bias, const at::Tensor& x);

// The float32 values of W [rows, cols] (for tests and accuracy measurements).
at::Tensor packed_to_float(const PackedMatrix& weight);
