// Linear layers whose weight is kept packed (float16, q8 or q4) instead of in the
// Linear's own float32 weight, which is then left empty.
#pragma once

#include <torch/torch.h>

#include "manifest_loader/weight_format.h"

// x [..., cols] W^T + bias for a packed W [rows, cols], on LibTorch's
// threads. A few rows go through packed_product (weights converted in
// registers for float16, integer products for q8 and q4); many rows through
// the float32 tiles, the weight converted piece by piece. No float32 copy of
// a whole weight exists.
at::Tensor packed_linear(const PackedMatrix& weight, const at::Tensor& bias, const at::Tensor& x);

// The float32 values of W [rows, cols] (for tests and accuracy measurements).
at::Tensor packed_to_float(const PackedMatrix& weight);
