// Skips the random initial values of the parameters a load fills anyway.
#pragma once

#include <ATen/ATen.h>

#include <memory>

// While constructing, the random fills the module constructors ask for on this
// thread (uniform_, normal_ and the like) are recorded instead of drawn, so
// that building the modules costs only their allocation. After the weights are
// filled, finish() draws the recorded fills of every tensor that no archive
// tensor filled: those keep initial values of the constructor's distributions.
// Without the dispatcher hook (another library holds its key), construction
// simply draws as usual.
class DeferredInit {
 public:
  DeferredInit();  // starts recording on this thread
  ~DeferredInit();
  DeferredInit(const DeferredInit&) = delete;
  DeferredInit& operator=(const DeferredInit&) = delete;

  // Stops recording: fills from here on are drawn at once.
  void end_construction();
  // Draws the recorded fills of the tensors not marked as filled.
  void finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Tells the DeferredInit of this thread, if any, that `target` now holds loaded values.
void deferred_init_mark_filled(const at::Tensor& target);
