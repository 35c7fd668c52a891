// Rewrites a float32 weight archive with the decoder's layer and code-head
// weights in float16, q8 or q4 (as [out, in], the orientation the library keeps
// them in); every other tensor is copied as float32.
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "kelm/model_assembly.h"
#include "manifest_loader/archive_writer.h"
#include "manifest_loader/manifest_loader.h"

namespace {

constexpr int PROGRESS_STEP = 10;  // percent between progress lines
constexpr double BYTES_PER_MIB = 1024.0 * 1024.0;

using ManifestPtr = std::unique_ptr<ManifestData, decltype(&manifest_free)>;

void usage() {
  fprintf(stderr,
          "usage: kelm-quantize INPUT OUTPUT --weights f16|q8|q4\n"
          "Rewrites a float32 weight archive with the decoder's layer and code-head\n"
          "weights stored in float16, q8 or q4; every other tensor stays float32.\n");
}

// Entry names in the order the input stores them (record, then offset), so
// that the output keeps the input's order.
std::vector<std::string> names_in_file_order(const ManifestData& archive) {
  std::vector<std::tuple<size_t, std::string, int32_t, std::string>> order;
  for (const auto& [name, meta] : archive.tensors) {
    order.emplace_back(meta.storage_key.size(), meta.storage_key, meta.offset, name);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::string> names;
  for (const auto& item : order) names.push_back(std::get<3>(item));
  return names;
}

// Prints a progress line each time another PROGRESS_STEP percent is done.
class Progress {
 public:
  explicit Progress(int64_t total) : total_(std::max<int64_t>(total, 1)) {}
  void add(int64_t bytes) {
    done_ += bytes;
    const int percent = static_cast<int>(100 * done_ / total_);
    if (percent < reported_ + PROGRESS_STEP) return;
    reported_ = percent - percent % PROGRESS_STEP;
    fprintf(stderr, "[quantize] %d%% (%.0f of %.0f MiB read)\n", reported_, done_ / BYTES_PER_MIB,
            total_ / BYTES_PER_MIB);
  }

 private:
  int64_t total_;
  int64_t done_ = 0;
  int reported_ = 0;
};

int64_t float32_bytes(const ManifestData& archive) {
  int64_t bytes = 0;
  for (const auto& item : archive.tensors) bytes += item.second.numel * 4;
  return bytes;
}

// The float32 values of an input entry; throws for a packed or unreadable one.
at::Tensor read_float32(const ManifestData& input, const std::string& name) {
  const std::string& dtype = input.tensors.at(name).dtype;
  if (weight_type_from_name(dtype) != WeightType::kFloat32) {
    throw std::runtime_error(name + " is stored as " + dtype + "; give a float32 archive");
  }
  const at::Tensor value = manifest_view_tensor(&input, name);
  if (!value.defined()) throw std::runtime_error("cannot read " + name);
  return value;
}

struct Written {
  int tensors = 0;
  int packed = 0;
  uint64_t bytes = 0;
};

Written rewrite(const ManifestData& input, const std::string& output, WeightType type) {
  Written written;
  Progress progress(float32_bytes(input));
  write_archive_replacing(output, [&](ArchiveWriter& writer) {
    for (const std::string& name : names_in_file_order(input)) {
      const at::Tensor value = read_float32(input, name);
      if (is_packable_checkpoint_name(name)) {
        // The layers' weights come as [in, out]; packed rows run along the input.
        writer.add(name, is_transposed_checkpoint_name(name) ? value.t() : value, type);
        ++written.packed;
      } else {
        writer.add(name, value);
      }
      ++written.tensors;
      progress.add(value.numel() * 4);
    }
    written.bytes = writer.data_bytes();
  });
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  std::optional<WeightType> type;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--weights" && i + 1 < argc) {
      type = weight_type_from_option(argv[++i]);
      if (!type || *type == WeightType::kFloat32) type.reset();
      if (!type) {
        usage();
        return 2;
      }
    } else if (arg == "-h" || arg == "--help") {
      usage();
      return 0;
    } else if (arg.empty() || arg[0] != '-') {
      paths.push_back(arg);
    } else {
      usage();
      return 2;
    }
  }
  if (paths.size() != 2 || !type) {
    usage();
    return 2;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    ManifestPtr input(manifest_load(paths[0]), &manifest_free);
    if (!input) throw std::runtime_error("cannot read the archive " + paths[0]);
    const Written written = rewrite(*input, paths[1], *type);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("wrote %s: %d tensors, %d as %s, %.2f GB of weights in %.1f s\n", paths[1].c_str(),
           written.tensors, written.packed, weight_type_name(*type),
           static_cast<double>(written.bytes) / 1e9, seconds);
    return 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "kelm-quantize: %s\n", e.what());
    return 1;
  }
}
