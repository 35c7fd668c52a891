// The archive fingerprint: the same for the same model, whatever file holds
// it, and different when a name, shape, placement or sampled value changes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "manifest_loader/archive_writer.h"
#include "manifest_loader/manifest_loader.h"
#include "test_support.h"

namespace {

using kelm_test::temp_path;
using ManifestPtr = std::unique_ptr<ManifestData, decltype(&manifest_free)>;
using Tensors = std::vector<std::pair<std::string, at::Tensor>>;

// A small model: tensors in records of their own and two in a shared record.
struct Model {
  Tensors own;
  Tensors shared;
};

// Reseeding the global generator makes equal seeds give equal models. The braced lists are
// evaluated left to right, so each tensor's values depend on the draws before it.
Model seeded_model(uint64_t seed) {
  at::manual_seed(seed);
  // 64 x 64 floats: its first and last 256 bytes are sampled apart.
  return {{{"encoder.weight", at::randn({64, 64})},
           {"encoder.bias", at::randn({24})},
           {"mel_stats", at::rand({80})}},
          {{"qkv.q", at::randn({6})}, {"qkv.k", at::randn({4})}}};
}

ManifestPtr write_and_load(const std::string& name, const Model& model) {
  const std::string path = temp_path(name);
  {
    // The writer's scope closes before the load, because nothing here finishes the archive
    // explicitly and it must be complete on disk when read.
    ArchiveWriter writer(path);
    for (const auto& [entry, tensor] : model.own) writer.add(entry, tensor);
    writer.add_shared(model.shared);
  }
  ManifestPtr archive(manifest_load(path), &manifest_free);
  // ASSERT_NE needs a function returning void, so a failed load is recorded here and the null
  // pointer goes on to the caller.
  EXPECT_NE(archive, nullptr) << path;
  return archive;
}

std::string fingerprint_of(const std::string& name, const Model& model) {
  const ManifestPtr archive = write_and_load(name, model);
  return archive ? archive_fingerprint(*archive) : "";
}

// Returns a reference into the model, so a change can edit values in place or assign a whole new
// tensor. An unknown name throws instead of leaving the model unchanged.
at::Tensor& tensor_named(Tensors& tensors, const std::string& name) {
  for (auto& [entry, tensor] : tensors) {
    if (entry == name) return tensor;
  }
  throw std::invalid_argument(name);
}

TEST(ArchiveFingerprint, SameModelSameFingerprint) {
  const std::string first = fingerprint_of("base.kelm", seeded_model(1));
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;

  EXPECT_EQ(fingerprint_of("same_model_other_name.kelm", seeded_model(1)), first);
  // A record built by hand has no open reader: the fingerprint opens its own.
  const ManifestPtr loaded = write_and_load("by_hand.kelm", seeded_model(1));
  ASSERT_NE(loaded, nullptr);
  ManifestData by_hand;
  // Only the path and the tensor table are copied, so the file must still exist under that path.
  by_hand.path = loaded->path;
  by_hand.tensors = loaded->tensors;
  EXPECT_EQ(archive_fingerprint(by_hand), first);
  EXPECT_EQ(archive_fingerprint(*loaded), first);
}

struct ChangeCase {
  // Also used as the archive's file name, so it must be unique and valid as one.
  const char* label;
  std::function<void(Model&)> change;
};

TEST(ArchiveFingerprint, ChangesWithNamesShapesPlacesAndValues) {
  const ChangeCase cases[] = {
      {"first value", [](Model& m) { tensor_named(m.own, "encoder.weight")[0][0] += 1; }},
      {"last value", [](Model& m) { tensor_named(m.own, "encoder.weight")[63][63] += 1; }},
      {"value in a shared record", [](Model& m) { tensor_named(m.shared, "qkv.k")[3] += 1; }},
      {"shape",
       [](Model& m) {
         at::Tensor& weight = tensor_named(m.own, "encoder.weight");
         // The 4096 values keep their order, so only the shape differs.
         weight = weight.reshape({32, 128});
       }},
      {"element count",
       [](Model& m) {
         at::Tensor& bias = tensor_named(m.own, "encoder.bias");
         // Grows the bias from 24 to 25 elements.
         bias = at::cat({bias, at::zeros({1})});
       }},
      {"name", [](Model& m) { m.own[1].first = "encoder.bias_1"; }},
      {"offsets in a shared record", [](Model& m) { std::swap(m.shared[0], m.shared[1]); }},
      {"another seed", [](Model& m) { m = seeded_model(2); }},
  };
  // Starting with the unchanged model's fingerprint, the set makes every case differ from it and
  // from all earlier cases.
  std::set<std::string> seen = {fingerprint_of("unchanged.kelm", seeded_model(1))};
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh model, since in-place changes would otherwise add up.
    Model model = seeded_model(1);
    c.change(model);
    EXPECT_TRUE(seen.insert(fingerprint_of(std::string(c.label) + ".kelm", model)).second)
        << "fingerprint seen before";
  }
}

}  // namespace
