// The BLAS that LibTorch's matrix products run on, checked and set up at load.
#pragma once

#include <string>

// The file that provides the single-precision matrix product LibTorch calls, or "".
std::string blas_library();

// Keeps a pthread build of OpenBLAS at one thread, so that its own pool does
// not fight LibTorch's OpenMP threads for the cores, and warns when the
// products run on the reference BLAS. Prints one line for either case.
void set_up_blas();
