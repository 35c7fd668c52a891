#include "kelm/deferred_init.h"

#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/grad_mode.h>
#include <ATen/core/stack.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/library.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// A key that ordinary tensors never carry (it exists for custom random
// generators), above the CPU kernels; included on this thread only while
// recording.
constexpr c10::DispatchKey HOOK_KEY = c10::DispatchKey::CustomRNGKeyId;

// The in-place random fills; each returns its first argument.
const std::unordered_set<std::string>& random_fills() {
  static const std::unordered_set<std::string> names = {
      "aten::uniform_",     "aten::normal_",     "aten::random_",    "aten::bernoulli_",
      "aten::exponential_", "aten::cauchy_",     "aten::log_normal_", "aten::geometric_"};
  return names;
}

}  // namespace

struct DeferredInit::State {
  struct RecordedFill {
    c10::OperatorHandle op;
    torch::jit::Stack arguments;
  };
  std::optional<c10::impl::IncludeDispatchKeyGuard> hook;
  std::vector<RecordedFill> fills;
  // Storage rather than tensor objects: torch::randn hands back a new tensor
  // over the storage its recorded fill writes to.
  std::unordered_set<const c10::StorageImpl*> filled;
};

namespace {

thread_local DeferredInit::State* t_recording = nullptr;
thread_local DeferredInit::State* t_loading = nullptr;

// Runs for every operator dispatched while the hook key is included: random
// fills are recorded, anything else (and everything on other threads, which
// only meet the key through a custom generator) goes on to the next kernel.
void hook_kernel(const c10::OperatorHandle& op, c10::DispatchKeySet keys, torch::jit::Stack* stack) {
  if (t_recording != nullptr && random_fills().count(op.schema().name()) != 0) {
    const size_t count = op.schema().arguments().size();
    torch::jit::Stack arguments(stack->end() - static_cast<std::ptrdiff_t>(count), stack->end());
    const c10::IValue self = arguments.front();
    torch::jit::drop(*stack, count);
    stack->push_back(self);
    t_recording->fills.push_back({op, std::move(arguments)});
    return;
  }
  op.redispatchBoxed(keys & c10::DispatchKeySet(c10::DispatchKeySet::FULL_AFTER, HOOK_KEY), stack);
}

// Registers the hook once; false when the key already has a fallback of another library.
bool hook_registered() {
  static const bool registered = [] {
    try {
      static torch::Library library(torch::Library::IMPL, "_", HOOK_KEY, __FILE__, __LINE__);
      library.fallback(torch::CppFunction::makeFromBoxedFunction<&hook_kernel>());
      return true;
    } catch (const c10::Error&) {
      return false;
    }
  }();
  return registered;
}

}  // namespace

DeferredInit::DeferredInit() : state_(std::make_unique<State>()) {
  if (hook_registered()) {
    state_->hook.emplace(HOOK_KEY);
    t_recording = state_.get();
  }
  t_loading = state_.get();
}

DeferredInit::~DeferredInit() {
  end_construction();
  if (t_loading == state_.get()) t_loading = nullptr;
}

void DeferredInit::end_construction() {
  if (t_recording == state_.get()) t_recording = nullptr;
  state_->hook.reset();
}

void DeferredInit::finish() {
  end_construction();
  // The initialisers draw without recording gradients, and so do their replays.
  const c10::AutoGradMode no_grad(false);
  for (State::RecordedFill& fill : state_->fills) {
    const at::Tensor& target = fill.arguments.front().toTensor();
    if (state_->filled.count(target.storage().unsafeGetStorageImpl()) == 0) {
      fill.op.callBoxed(&fill.arguments);
    }
  }
  state_->fills.clear();
}

void deferred_init_mark_filled(const at::Tensor& target) {
  if (t_loading != nullptr) t_loading->filled.insert(target.storage().unsafeGetStorageImpl());
}
