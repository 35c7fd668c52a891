// Builds the five neural modules and fills them from a weight archive through
// the checkpoint name mapping.
#pragma once

#include <string>

#include "engine/model.h"
#include "manifest_loader/manifest_loader.h"

// Constructs the five modules with their fixed hyper-parameters.
void assemble_modules(KELMModel& model);

// Fills every parameter (and the speaker encoder's buffers) from the archive,
// printing one count line per module. Missing or mismatching tensors are
// skipped. The decoder's packable weights may come packed (float16, q8, q4): they
// are kept so, in the decoder's packed slots, and the count line says how
// many ("372/372 weights (121 as q8)"); a packed entry anywhere else is
// refused with a line and counts as not filled.
void fill_weights(KELMModel& model, const ManifestData* archive);

// Switches the five modules to evaluation mode.
void set_eval_mode(KELMModel& model);

// Fills a parameter or buffer with one float32 archive tensor (optionally
// transposed, for 2-D tensors); false when it is missing, unreadable, of
// another shape or stored packed (refused with a line). A tensor the archive
// maps (see manifest_is_mapped) becomes the target's values without a copy,
// a transposed one as a transposed view of the stored layout; any other is
// copied into the target's own contiguous storage.
bool load_tensor_into(const ManifestData* archive, const std::string& name, at::Tensor& target,
                      bool transpose);

// The checkpoint name of a decoder parameter path, and whether it is stored transposed.
std::string gpt_checkpoint_name(const std::string& path);
bool is_transposed_checkpoint_name(const std::string& name);
// The checkpoint names whose tensors may be stored packed: the layers' four
// weights and the code head's weight.
bool is_packable_checkpoint_name(const std::string& name);
