// Writes a complete full-size weight archive with seeded random values, under
// the checkpoint names the library loads. The values are scaled so that every
// stage stays numerically sane (finite, moderate activations); the speech they
// produce is not intelligible, but every code path runs at full size.
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/model.h"
#include "kelm/model_assembly.h"
#include "manifest_loader/archive_writer.h"

namespace {

constexpr double GPT_WEIGHT_STD = 0.02;  // GPT-2 style small normal weights
constexpr int GPT_LAYERS = 30;
constexpr int WEIGHT_NORM_EVERY = 3;     // every third vocoder convolution as a (g, v) pair

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A random value for a module tensor, chosen from its name and shape.
at::Tensor random_value(const std::string& path, const at::Tensor& like, bool gpt) {
  const auto options = torch::TensorOptions().dtype(torch::kFloat);
  if (ends_with(path, "running_var")) return torch::rand(like.sizes(), options) * 0.5 + 0.75;
  if (ends_with(path, "running_mean")) return torch::randn(like.sizes(), options) * 0.05;
  if (ends_with(path, "num_batches_tracked")) return torch::zeros(like.sizes(), options);
  if (ends_with(path, "latents")) return torch::randn(like.sizes(), options);
  if (like.dim() == 1) {
    // Norm scales start at one, every bias at zero.
    return ends_with(path, "bias") ? torch::zeros(like.sizes(), options)
                                   : torch::ones(like.sizes(), options);
  }
  if (gpt) {
    double std = GPT_WEIGHT_STD;
    if (contains(path, "c_proj")) std /= std::sqrt(2.0 * GPT_LAYERS);  // residual branches
    return torch::randn(like.sizes(), options) * std;
  }
  // Fan-in scaled weights keep activations of the convolution stacks moderate.
  const double fan_in = static_cast<double>(like.numel()) / static_cast<double>(like.size(0));
  const double gain = contains(path, "resblocks") ? 0.5 : 1.0;
  return torch::randn(like.sizes(), options) * (gain / std::sqrt(fan_in));
}

void write_module(ArchiveWriter& writer,
                  const torch::OrderedDict<std::string, at::Tensor>& tensors,
                  const std::string& prefix) {
  for (const auto& item : tensors) {
    writer.add(prefix + item.key(), random_value(item.key(), item.value(), false));
  }
}

// The decoder; its packable weights in `packed_type`, as [out, in] like the
// library keeps them.
void write_gpt(ArchiveWriter& writer, GPTDecoder& gpt, WeightType packed_type) {
  for (const auto& item : gpt->named_parameters()) {
    const std::string name = gpt_checkpoint_name(item.key());
    at::Tensor value = random_value(item.key(), item.value(), true);
    if (packed_type != WeightType::kFloat32 && is_packable_checkpoint_name(name)) {
      writer.add(name, value, packed_type);
      continue;
    }
    // The checkpoint keeps the four layer weights as [in, out] in float32.
    if (is_transposed_checkpoint_name(name)) value = value.t().contiguous();
    writer.add(name, value);
  }
}

// The vocoder, with a share of its convolution weights stored only as
// weight-normalised pairs: g = |v| per output slice and v.
void write_hifi(ArchiveWriter& writer, HifiDecoder& hifi) {
  int convolution = 0;
  for (const auto& item : hifi->named_parameters()) {
    const std::string& path = item.key();
    const std::string name = "hifigan_decoder." + path;
    const at::Tensor value = random_value(path, item.value(), false);
    if (value.dim() == 3 && ++convolution % WEIGHT_NORM_EVERY == 0) {
      const std::string base = name.substr(0, name.rfind(".weight"));
      const at::Tensor g = value.norm(2, {1, 2}, /*keepdim=*/true);
      writer.add(base + ".parametrizations.weight.original0", g);
      writer.add(base + ".parametrizations.weight.original1", value);
    } else {
      writer.add(name, value);
    }
  }
}

void usage() {
  fprintf(stderr,
          "usage: kelm-make-model OUTPUT [--seed N] [--weights f32|f16|q8|q4]\n"
          "Writes a full-size weight archive with seeded random values; --weights\n"
          "stores the decoder's layer and code-head weights in float16, q8 or q4\n"
          "(default f32).\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  uint64_t seed = 1234;
  std::optional<WeightType> packed_type = WeightType::kFloat32;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--weights" && i + 1 < argc) {
      packed_type = weight_type_from_option(argv[++i]);
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (output.empty() && arg[0] != '-') {
      output = arg;
    } else {
      usage();
      return 2;
    }
  }
  if (output.empty() || !packed_type) {
    usage();
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    torch::manual_seed(seed);
    torch::NoGradGuard no_grad;
    KELMModel model;
    assemble_modules(model);
    // Written aside and renamed over the output, so that a process using an
    // archive of that name keeps the one it mapped.
    size_t data_bytes = 0;
    write_archive_replacing(output, [&](ArchiveWriter& writer) {
      write_module(writer, model.conditioning_encoder->named_parameters(), "gpt.conditioning_encoder.");
      write_module(writer, model.perceiver_resampler->named_parameters(), "gpt.conditioning_perceiver.");
      write_gpt(writer, model.gpt_decoder, *packed_type);
      write_module(writer, model.speaker_encoder->named_parameters(), "hifigan_decoder.speaker_encoder.");
      write_module(writer, model.speaker_encoder->named_buffers(), "hifigan_decoder.speaker_encoder.");
      write_hifi(writer, model.hifi_decoder);
      writer.add("mel_stats", torch::rand({80}) * 2.0 + 2.0);
      writer.finish();
      data_bytes = writer.data_bytes();
    });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("wrote %s: %.2f GB of weights in %.1f s\n", output.c_str(),
           static_cast<double>(data_bytes) / 1e9, seconds);
    return 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "kelm-make-model: %s\n", e.what());
    return 1;
  }
}
