#include "kelm/model_assembly.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "diagnostics/log.h"
#include "kelm/deferred_init.h"

namespace {

const char* const CONDITIONING_PREFIX = "gpt.conditioning_encoder.";
const char* const PERCEIVER_PREFIX = "gpt.conditioning_perceiver.";
const char* const SPEAKER_PREFIX = "hifigan_decoder.speaker_encoder.";
const char* const HIFI_PREFIX = "hifigan_decoder.";
const char* const WEIGHT_NORM_G = ".parametrizations.weight.original0";
const char* const WEIGHT_NORM_V = ".parametrizations.weight.original1";

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::string normalized_path(std::string path) {
  std::replace(path.begin(), path.end(), '/', '.');
  return path;
}

std::string sizes_text(at::IntArrayRef sizes) {
  std::string text;
  char item[32];
  for (size_t i = 0; i < sizes.size(); ++i) {
    snprintf(item, sizeof item, "%ld%s", static_cast<long>(sizes[i]), i + 1 < sizes.size() ? "," : "");
    text += item;
  }
  return text;
}

// Edge of the square tiles a transposed matrix is copied in; measured fastest
// of 16, 32 and 64 on the decoder's weights.
constexpr int64_t TRANSPOSE_TILE = 16;

// True for a matrix that is the transpose of a contiguous float32 one.
bool is_transposed_matrix(const at::Tensor& t) {
  return t.dim() == 2 && t.scalar_type() == at::kFloat && t.stride(0) == 1 &&
         t.stride(1) == t.size(0);
}

// destination = source for a contiguous float32 destination and a transposed
// source, in tiles spread over LibTorch's threads: LibTorch's own copy of a
// transposed matrix runs on one thread, and 1.5 GB of the decoder's weights
// arrive transposed.
void copy_transposed(at::Tensor& destination, const at::Tensor& source) {
  const int64_t rows = destination.size(0);
  const int64_t cols = destination.size(1);
  float* out = destination.data_ptr<float>();
  const float* in = source.data_ptr<float>();  // source[i][j] is in[j * rows + i]
  const int64_t row_tiles = (rows + TRANSPOSE_TILE - 1) / TRANSPOSE_TILE;
  at::parallel_for(0, row_tiles, 1, [&](int64_t first, int64_t last) {
    for (int64_t tile = first; tile < last; ++tile) {
      const int64_t i0 = tile * TRANSPOSE_TILE;
      const int64_t i1 = std::min(rows, i0 + TRANSPOSE_TILE);
      for (int64_t j0 = 0; j0 < cols; j0 += TRANSPOSE_TILE) {
        const int64_t j1 = std::min(cols, j0 + TRANSPOSE_TILE);
        for (int64_t i = i0; i < i1; ++i) {
          for (int64_t j = j0; j < j1; ++j) out[i * cols + j] = in[j * rows + i];
        }
      }
    }
  });
}

void copy_into(at::Tensor& target, const at::Tensor& value) {
  torch::NoGradGuard no_grad;
  at::Tensor destination = target.data();
  if (is_transposed_matrix(value) && destination.is_contiguous() &&
      destination.scalar_type() == at::kFloat && destination.sizes() == value.sizes()) {
    copy_transposed(destination, value);
  } else {
    destination.copy_(value);
  }
  deferred_init_mark_filled(target);
}

// The target takes `value`, a view of the mapped archive, as its values: no
// copy is made, and the weight uses the file's shared pages. A transposed
// weight keeps the archive's [in, out] layout; the products read it as it is.
void adopt(at::Tensor& target, const at::Tensor& value) {
  torch::NoGradGuard no_grad;
  target.set_data(value);
  deferred_init_mark_filled(target);
}

// The type the archive stores the named entry in: float32 when the entry
// names none, nothing for an unknown type or name.
std::optional<WeightType> stored_type(const ManifestData* archive, const std::string& name) {
  if (!archive) return std::nullopt;
  const auto entry = archive->tensors.find(name);
  if (entry == archive->tensors.end()) return std::nullopt;
  return weight_type_from_name(entry->second.dtype);
}

bool is_packed_entry(const ManifestData* archive, const std::string& name) {
  const std::optional<WeightType> type = stored_type(archive, name);
  return type && *type != WeightType::kFloat32;
}

void log_refused_type(const ManifestData* archive, const std::string& name) {
  log_line("[kelm] Refused %s: stored as %s, which only the decoder's layer and code-head "
           "weights may use\n",
           name.c_str(), weight_type_name(*stored_type(archive, name)));
}

// Keeps the packed entry in `slot` in place of the parameter's values: the
// parameter is emptied, so that no float32 copy of the weight exists.
bool load_packed_into(const ManifestData* archive, const std::string& name, at::Tensor& target,
                      PackedMatrix& slot) {
  PackedMatrix packed = manifest_get_packed(archive, name);
  if (!packed.defined()) return false;
  const std::vector<int64_t> sizes = {packed.rows, packed.cols};
  if (target.sizes() != at::IntArrayRef(sizes)) {
    log_line("[kelm] Shape mismatch: %s expected [%s] got [%s]\n", name.c_str(),
             sizes_text(target.sizes()).c_str(), sizes_text(sizes).c_str());
    return false;
  }
  slot = std::move(packed);
  deferred_init_mark_filled(target);
  torch::NoGradGuard no_grad;
  target.set_data(at::empty({0}, target.options()));
  return true;
}

// How one module's tensor paths become checkpoint names.
struct NameRule {
  std::function<std::string(const std::string&)> checkpoint_name;
  bool has_transposed_weights = false;
  // Tried when the direct entry does not fill the tensor.
  std::function<bool(const std::string& path, at::Tensor& target)> fallback;
  // Where a tensor path may keep a packed entry (null: nowhere).
  std::function<PackedMatrix*(const std::string& path)> packed_slot;
};

// Tensors filled by one fill_named, and how many of them stayed packed per type.
struct FillCounts {
  int filled = 0;
  std::map<WeightType, int> packed;
};

// Fills every tensor of `items` by `rule`.
FillCounts fill_named(const ManifestData* archive, torch::OrderedDict<std::string, at::Tensor> items,
                      const NameRule& rule) {
  FillCounts counts;
  for (auto& item : items) {
    const std::string path = normalized_path(item.key());
    const std::string name = rule.checkpoint_name(path);
    PackedMatrix* slot = rule.packed_slot ? rule.packed_slot(path) : nullptr;
    if (slot && is_packed_entry(archive, name)) {
      if (load_packed_into(archive, name, item.value(), *slot)) {
        ++counts.filled;
        ++counts.packed[slot->type];
      }
      continue;
    }
    const bool transpose = rule.has_transposed_weights && is_transposed_checkpoint_name(name);
    if (load_tensor_into(archive, name, item.value(), transpose) ||
        (rule.fallback && rule.fallback(path, item.value()))) {
      ++counts.filled;
    }
  }
  return counts;
}

NameRule prefixed(const char* prefix) {
  NameRule rule;
  rule.checkpoint_name = [prefix](const std::string& path) { return prefix + path; };
  return rule;
}

// Folds a checkpoint's weight-normalised pair (g, v) into a plain weight v * g / |v|.
bool load_weight_norm_pair(const ManifestData* archive, const std::string& path, at::Tensor& target) {
  const size_t weight_at = path.rfind(".weight");
  if (weight_at == std::string::npos) return false;
  const std::string base = HIFI_PREFIX + path.substr(0, weight_at);
  const at::Tensor g = manifest_get_tensor(archive, base + WEIGHT_NORM_G);
  const at::Tensor v = manifest_get_tensor(archive, base + WEIGHT_NORM_V);
  if (!g.defined() || !v.defined()) return false;
  std::vector<int64_t> dims;
  for (int64_t d = 1; d < v.dim(); ++d) dims.push_back(d);
  at::Tensor w;
  try {
    w = v * (g / v.norm(2, dims, /*keepdim=*/true));
  } catch (const c10::Error&) {
    // g and v that do not even broadcast are as unusable as a pair of the wrong shape.
  }
  if (!w.defined() || w.sizes() != target.sizes()) {
    log_line("[kelm] weight_norm shape mismatch for %s\n", base.c_str());
    return false;
  }
  copy_into(target, w);
  return true;
}

// " (120 as q8)" for the packed counts, empty when there are none.
std::string packed_text(const std::map<WeightType, int>& packed) {
  std::string text;
  for (const auto& [type, count] : packed) {
    text += (text.empty() ? " (" : ", ") + std::to_string(count) + " as " + weight_type_name(type);
  }
  return text.empty() ? text : text + ")";
}

// Prints the module's count line and records the counts in the model.
void record_count(KELMModel& model, const char* module, const FillCounts& counts, size_t total) {
  log_line("[kelm] %s: %d/%d weights%s\n", module, counts.filled, static_cast<int>(total),
           packed_text(counts.packed).c_str());
  model.fills.push_back({module, static_cast<int>(total), counts.filled});
}

}  // namespace

void assemble_modules(KELMModel& model) {
  model.conditioning_encoder = ConditioningEncoder(80, 1024, 16, 6);
  model.perceiver_resampler = PerceiverResampler(1024, 2, 64, 8, 32, 4);
  model.gpt_decoder = GPTDecoder();
  model.speaker_encoder = SpeakerEncoder();
  model.hifi_decoder = HifiDecoder();
}

std::string gpt_checkpoint_name(const std::string& path) {
  if (starts_with(path, "gpt.")) {
    const std::string rest = path.substr(4);
    const size_t dot = rest.find('.');
    const std::string layer = rest.substr(0, dot);
    const std::string sub = dot == std::string::npos ? "" : rest.substr(dot + 1);
    const std::string layer_prefix = "gpt.gpt.h." + layer;
    if (starts_with(sub, "c_attn.")) return layer_prefix + ".attn." + sub;
    if (starts_with(sub, "c_proj.") && !contains(sub, "c_proj_mlp")) return layer_prefix + ".attn." + sub;
    if (starts_with(sub, "c_fc.")) return layer_prefix + ".mlp." + sub;
    if (starts_with(sub, "c_proj_mlp.")) return layer_prefix + ".mlp.c_proj." + sub.substr(11);
    return layer_prefix + "." + sub;
  }
  if (starts_with(path, "gpt_ln_f.")) return "gpt.gpt.ln_f." + path.substr(9);
  return "gpt." + path;
}

bool is_transposed_checkpoint_name(const std::string& name) {
  for (const char* part : {".attn.c_attn.weight", ".attn.c_proj.weight", ".mlp.c_fc.weight",
                           ".mlp.c_proj.weight"}) {
    if (contains(name, part)) return true;
  }
  return false;
}

bool is_packable_checkpoint_name(const std::string& name) {
  return is_transposed_checkpoint_name(name) || name == "gpt.mel_head.weight";
}

bool load_tensor_into(const ManifestData* archive, const std::string& name, at::Tensor& target,
                      bool transpose) {
  if (is_packed_entry(archive, name)) {
    log_refused_type(archive, name);
    return false;
  }
  try {
    // A view of the archive record, copied (and transposed) straight into the target.
    at::Tensor t = manifest_view_tensor(archive, name);
    if (!t.defined()) return false;
    if (transpose && t.dim() == 2) t = t.t();
    if (t.sizes() != target.sizes()) {
      log_line("[kelm] Shape mismatch: %s expected [%s] got [%s]\n", name.c_str(),
               sizes_text(target.sizes()).c_str(), sizes_text(t.sizes()).c_str());
      return false;
    }
    if (manifest_is_mapped(archive, t) && t.scalar_type() == target.scalar_type()) {
      adopt(target, t);
    } else {
      copy_into(target, t);
    }
    return true;
  } catch (...) {
    return false;
  }
}

void fill_weights(KELMModel& model, const ManifestData* archive) {
  const auto conditioning = model.conditioning_encoder->named_parameters();
  record_count(model, "ConditioningEncoder",
               fill_named(archive, conditioning, prefixed(CONDITIONING_PREFIX)),
               conditioning.size());

  const auto perceiver = model.perceiver_resampler->named_parameters();
  record_count(model, "PerceiverResampler",
               fill_named(archive, perceiver, prefixed(PERCEIVER_PREFIX)), perceiver.size());

  NameRule gpt_rule;
  gpt_rule.checkpoint_name = gpt_checkpoint_name;
  gpt_rule.has_transposed_weights = true;
  GPTDecoderImpl& decoder = *model.gpt_decoder;
  gpt_rule.packed_slot = [&decoder](const std::string& path) { return decoder.packed_slot(path); };
  const auto gpt = model.gpt_decoder->named_parameters();
  record_count(model, "GPTDecoder", fill_named(archive, gpt, gpt_rule), gpt.size());

  const NameRule speaker_rule = prefixed(SPEAKER_PREFIX);
  const auto speaker = model.speaker_encoder->named_parameters();
  const int speaker_filled = fill_named(archive, speaker, speaker_rule).filled;
  fill_named(archive, model.speaker_encoder->named_buffers(), speaker_rule);
  log_line("[kelm] SpeakerEncoder: %d weights loaded\n", speaker_filled);
  model.fills.push_back({"SpeakerEncoder", static_cast<int>(speaker.size()), speaker_filled});

  NameRule hifi_rule = prefixed(HIFI_PREFIX);
  hifi_rule.fallback = [archive](const std::string& path, at::Tensor& target) {
    return load_weight_norm_pair(archive, path, target);
  };
  const auto hifi = model.hifi_decoder->named_parameters();
  record_count(model, "HifiDecoder", fill_named(archive, hifi, hifi_rule), hifi.size());
}

void set_eval_mode(KELMModel& model) {
  model.conditioning_encoder->eval();
  model.perceiver_resampler->eval();
  model.gpt_decoder->eval();
  model.speaker_encoder->eval();
  model.hifi_decoder->eval();
}
