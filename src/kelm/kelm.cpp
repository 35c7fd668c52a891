// Model lifetime: kelm_load, kelm_unload.
#include <chrono>
#include <cstdio>
#include <memory>

#include "diagnostics/log.h"
#include "kelm.h"
#include "kelm/blas_setup.h"
#include "kelm/deferred_init.h"
#include "kelm/errors.h"
#include "engine/model.h"
#include "gpt_decoder/compute_turns.h"
#include "kelm/model_assembly.h"
#include "manifest_loader/manifest_loader.h"

namespace {

// The one model of the process. It is non-null from early in load(), so its loaded flag, not the
// pointer, tells whether it is ready.
KELMModel* g_model = nullptr;

using ManifestPtr = std::unique_ptr<ManifestData, decltype(&manifest_free)>;

void destroy_model() {
  if (!g_model) return;
  tokenizer_free(&g_model->tokenizer);
  delete g_model;
  g_model = nullptr;
}

// Reads "mel_stats"; a tensor that cannot serve as statistics is a warning.
void read_mel_stats(KELMModel& model, const ManifestData* archive) {
  try {
    model.mel_stats = manifest_get_tensor(archive, "mel_stats");
    // An undefined tensor is left as it is, without a warning. size(0) throws for a tensor without
    // dimensions, which leads to the catch below.
    if (model.mel_stats.defined()) {
      log_line("[kelm] mel_stats: [%ld]\n", static_cast<long>(model.mel_stats.size(0)));
    }
  } catch (...) {
    // The assignment may have succeeded before size(0) threw, so the unusable tensor is dropped
    // here.
    model.mel_stats = at::Tensor();
    log_line("[kelm] WARN: no mel_stats\n");
  }
}

int load_failure(const char* text) {
  set_error("%s", text);
  destroy_model();
  return -1;
}

int load(const char* model_path, const char* vocab_path) {
  // Returns directly, not through load_failure, which would destroy the model already in use.
  if (g_model) {
    set_error("Model already loaded");
    return -1;
  }
  if (!model_path || !vocab_path) {
    set_error("model_path and vocab_path required");
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  g_model = new KELMModel();

  if (tokenizer_load(&g_model->tokenizer, vocab_path) != 0) {
    return load_failure("Failed to load tokenizer");
  }

  set_up_blas();
  log_line("[kelm] Initializing modules...\n");
  // Has to exist before the modules are built and last until fill_weights has marked the tensors
  // it fills; finish() comes after those marks.
  DeferredInit initial_values;
  assemble_modules(*g_model);
  initial_values.end_construction();

  log_line("[kelm] Loading weights from %s...\n", model_path);
  // The unique_ptr frees the manifest on each exit, early returns and exceptions included.
  ManifestPtr archive(manifest_load(model_path), &manifest_free);
  if (!archive) return load_failure("Failed to load manifest");
  log_line("[kelm] Archive: %d tensors\n", static_cast<int>(archive->tensors.size()));

  g_model->languages = tokenizer_languages(g_model->tokenizer);
  g_model->fingerprint = archive_fingerprint(*archive);
  read_mel_stats(*g_model, archive.get());
  fill_weights(*g_model, archive.get());
  initial_values.finish();
  archive.reset();
  set_eval_mode(*g_model);

  // Set last, because kelm_load frees a model without this flag and kelm_tts refuses to use one.
  g_model->loaded = true;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  log_line("[kelm] Loaded in %.2f sec\n",
           std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e9);
  return 0;
}

}  // namespace

KELMModel* kelm_current_model() { return g_model; }

extern "C" KELM_API int kelm_load(const char* model_path, const char* vocab_path) {
  // Any exception takes the failure exit: the partial model is freed so that a
  // later kelm_load can start afresh.
  const kelm_batch::IdleTeamRelease idle_team;
  const int result = kelm_guard("kelm_load failed", -1, [&] { return load(model_path, vocab_path); });
  // The loaded test spares a working model: a second kelm_load returns -1 with "Model already
  // loaded", yet the first model stays.
  if (result != 0 && g_model && !g_model->loaded) destroy_model();
  return result;
}

extern "C" KELM_API void kelm_unload(void) {
  // The 0 only gives kelm_guard a result type. Without a model, destroy_model does nothing.
  kelm_guard("kelm_unload failed", 0, [] {
    destroy_model();
    return 0;
  });
}
