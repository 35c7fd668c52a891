// A vocoder pass of a request, in its turn on the cores beside the batched steps.
#pragma once

#include <ATen/ATen.h>

#include "gpt_decoder/compute_turns.h"

template <typename Pass>
at::Tensor vocoded(Pass&& pass) {
  const kelm_batch::ComputeTurn turn;
  return pass();
}
