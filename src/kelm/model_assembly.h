// Builds the five neural modules and fills them from a weight archive through
// the checkpoint name mapping.
#pragma once

#include <string>

#include "engine/model.h"
#include "manifest_loader/manifest_loader.h"

// Constructs the five modules with their fixed hyper-parameters.
void assemble_modules(KELMModel& model);

// Fills every parameter (and the speaker encoder's buffers) from the archive,
// printing one count line per module. Missing or mismatching tensors are skipped.
void fill_weights(KELMModel& model, const ManifestData* archive);

// Switches the five modules to evaluation mode.
void set_eval_mode(KELMModel& model);

// Copies one archive tensor into a parameter or buffer (optionally transposing
// 2-D tensors); false when it is missing, unreadable or of another shape.
bool load_tensor_into(const ManifestData* archive, const std::string& name, at::Tensor& target,
                      bool transpose);

// The checkpoint name of a decoder parameter path, and whether it is stored transposed.
std::string gpt_checkpoint_name(const std::string& path);
bool is_transposed_checkpoint_name(const std::string& name);
