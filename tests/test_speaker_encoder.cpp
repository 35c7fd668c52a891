// Speaker encoder: checkpoint parameter/buffer layout, shapes and diagnostics,
// the pooling floor, and evaluation mode against an independent Python version.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "speaker_encoder/speaker_encoder.h"
#include "test_support.h"

namespace {

using NameShapeTable = std::vector<std::pair<std::string, std::vector<int64_t>>>;

constexpr int64_t MEL_BINS = 64;
constexpr int64_t EMBEDDING = 512;
constexpr int64_t POOLED = 2048;
constexpr int64_t ATTENTION = 128;
constexpr int64_t SE_REDUCTION = 8;

// Builds the expected name and shape rows in call order. The tables are later compared as vectors,
// so the calls must follow the order in which the encoder registers its modules.
struct Layout {
  NameShapeTable parameters;
  NameShapeTable buffers;

  void conv(const std::string& name, std::vector<int64_t> weight) {
    parameters.push_back({name + ".weight", weight});
    // Dimension 0 of a weight is its output count, so {32, 1, 3, 3} gives a bias of {32}. Linear
    // weights are stored as {out, in}, which lets linear() reuse this.
    parameters.push_back({name + ".bias", {weight[0]}});
  }
  void linear(const std::string& name, int64_t out, int64_t in) { conv(name, {out, in}); }
  void batch_norm(const std::string& name, int64_t channels) {
    parameters.push_back({name + ".weight", {channels}});
    parameters.push_back({name + ".bias", {channels}});
    buffers.push_back({name + ".running_mean", {channels}});
    buffers.push_back({name + ".running_var", {channels}});
    // The batch counter is a scalar tensor, hence the empty shape.
    buffers.push_back({name + ".num_batches_tracked", {}});
  }
};

struct StageShape {
  int64_t in, out, blocks;
};
constexpr StageShape STAGES[] = {{32, 32, 3}, {32, 64, 4}, {64, 128, 6}, {128, 256, 3}};

Layout expected_layout() {
  Layout layout;
  layout.conv("conv1", {32, 1, 3, 3});
  layout.batch_norm("bn1", 32);
  for (int stage = 0; stage < 4; ++stage) {
    const StageShape& s = STAGES[stage];
    for (int i = 0; i < s.blocks; ++i) {
      const std::string block = "layer" + std::to_string(stage + 1) + "." + std::to_string(i) + ".";
      // Only the first block of a stage sees the previous stage's width. Stage 1 goes from 32 to
      // 32 and gets no downsample rows; stages 2 to 4 each get them in block 0.
      const int64_t in = i == 0 ? s.in : s.out;
      layout.conv(block + "conv1", {s.out, in, 3, 3});
      layout.batch_norm(block + "bn1", s.out);
      layout.conv(block + "conv2", {s.out, s.out, 3, 3});
      layout.batch_norm(block + "bn2", s.out);
      layout.linear(block + "se.fc.0", s.out / SE_REDUCTION, s.out);
      layout.linear(block + "se.fc.1", s.out, s.out / SE_REDUCTION);
      if (in != s.out) {
        layout.conv(block + "downsample.0", {s.out, in, 1, 1});
        layout.batch_norm(block + "downsample.1", s.out);
      }
    }
  }
  layout.conv("attention.0", {ATTENTION, POOLED, 1});
  layout.conv("attention.1", {1, 1, 1});
  layout.batch_norm("attention.2", ATTENTION);
  layout.conv("attention.3", {POOLED, ATTENTION, 1});
  // The input is twice POOLED because the weighted means and the deviations are concatenated,
  // means first.
  layout.linear("fc", EMBEDDING, 2 * POOLED);
  return layout;
}

NameShapeTable name_shape_table(const torch::OrderedDict<std::string, at::Tensor>& tensors) {
  NameShapeTable table;
  for (const auto& item : tensors) table.emplace_back(item.key(), item.value().sizes().vec());
  return table;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Seeded values for every parameter and running statistic, scaled so activations stay
// of order one through the network and every BatchNorm term matters.
void seed_state(torch::nn::Module& module, uint64_t seed) {
  torch::manual_seed(seed);
  torch::NoGradGuard no_grad;
  for (auto& item : module.named_parameters()) {
    at::Tensor p = item.value();
    // One-dimensional weights are the BatchNorm scales; drawing them from 0.5 to 1.5 keeps them
    // away from zero, so no channel is switched off.
    if (p.dim() == 1 && ends_with(item.key(), "weight")) {
      p.uniform_(0.5, 1.5);
    } else if (p.dim() == 1) {
      p.normal_(0.0, 0.1);
    } else {
      // The deviation is one over the root of the inputs per output. A {64, 32, 3, 3} weight has
      // 18432 elements, 64 / 18432 = 1/288, so the deviation is about 0.059.
      p.normal_(0.0, std::sqrt(static_cast<double>(p.size(0)) / p.numel()));
    }
  }
  for (auto& item : module.named_buffers()) {
    // The integer num_batches_tracked matches neither suffix and keeps its value.
    if (ends_with(item.key(), "running_mean")) item.value().normal_(0.0, 0.1);
    if (ends_with(item.key(), "running_var")) item.value().uniform_(0.5, 1.5);
  }
}

// Full-size encoder shared by all tests (construction is costly); each test reseeds it.
SpeakerEncoder& shared_encoder() {
  static SpeakerEncoder encoder;
  return encoder;
}

class SpeakerEncoderTest : public testing::Test {
 protected:
  void SetUp() override {
    // Overwrites whatever the previous test changed in the shared encoder, and leaves the
    // generator in a fixed state, so the random inputs drawn by the test body are repeatable.
    seed_state(*encoder, 51);
    encoder->eval();
  }

  at::Tensor run(const at::Tensor& mel, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    at::Tensor out = encoder->forward(mel);
    const std::string captured = testing::internal::GetCapturedStderr();
    if (log) *log = captured;
    return out;
  }

  // As a member it lasts through SetUp and the test body. Without it, the in-place edits of
  // parameters that require gradients would throw.
  torch::NoGradGuard no_grad;
  SpeakerEncoder& encoder = shared_encoder();
};

// Writes named float tensors as an index of shapes plus one raw float32 file.
void write_tensors(const std::string& dir, const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  std::string index;
  std::string data;
  for (const auto& [name, tensor] : tensors) {
    index += name;
    // A row reads like "input 2 64 37". No offsets are stored, so the reader has to walk the data
    // in row order.
    for (int64_t d : tensor.sizes()) index += " " + std::to_string(d);
    index += "\n";
    // The raw copy below needs dense row-major memory, which a view may not have.
    const at::Tensor values = tensor.contiguous();
    data.append(reinterpret_cast<const char*>(values.data_ptr<float>()), values.numel() * sizeof(float));
  }
  kelm_test::write_file(dir + "/tensors.txt", index);
  kelm_test::write_file(dir + "/tensors.bin", data);
}

// Hands the input and the module's current state to the script through a temporary directory and
// reads back one embedding per batch row. A result of the wrong size gives an undefined tensor,
// which the caller must check.
at::Tensor python_reference(torch::nn::Module& module, const at::Tensor& input) {
  std::vector<std::pair<std::string, at::Tensor>> tensors = {{"input", input}};
  for (const auto& item : module.named_parameters()) tensors.emplace_back(item.key(), item.value());
  for (const auto& item : module.named_buffers()) {
    // The file holds only float32 values, so the integer batch counters are left out.
    if (item.value().scalar_type() == at::kFloat) tensors.emplace_back(item.key(), item.value());
  }
  const std::string dir = kelm_test::temp_dir();
  write_tensors(dir, tensors);
  const std::string command =
      std::string(KELM_PYTHON) + " " + kelm_test::fixture_path("speaker_encoder_reference.py") + " " + dir;
  EXPECT_EQ(kelm_test::run_shell(command), 0) << command;
  std::string bytes = kelm_test::read_file(dir + "/output.bin");
  const int64_t count = input.size(0) * EMBEDDING;
  // For a batch of 2 this expects 2 x 512 x 4 = 4096 bytes.
  if (bytes.size() != count * sizeof(float)) {
    ADD_FAILURE() << "reference wrote " << bytes.size() << " bytes";
    return {};
  }
  // from_blob only borrows the string's memory, which is gone after the return, so the clone is
  // required.
  return torch::from_blob(bytes.data(), {input.size(0), EMBEDDING}, at::kFloat).clone();
}

TEST(SpeakerEncoderLayout, ParametersAndBuffersMatchCheckpointTable) {
  const Layout expected = expected_layout();
  // Stem 4, 16 blocks of 12, three downsamples of 4, attention 8 and fc 2 make 218. The 37
  // BatchNorms with three buffers each make 111.
  EXPECT_EQ(expected.parameters.size(), 218u);
  EXPECT_EQ(expected.buffers.size(), 111u);
  EXPECT_EQ(name_shape_table(shared_encoder()->named_parameters()), expected.parameters);
  EXPECT_EQ(name_shape_table(shared_encoder()->named_buffers()), expected.buffers);
}

void keep_seeded_state(SpeakerEncoderImpl&) {}

// A large common offset on the pooled features, with only the deviation reaching the
// embedding: a second-moment-minus-squared-mean deviation loses its precision here,
// one taken about the weighted mean keeps it.
void offset_features_and_project_deviation(SpeakerEncoderImpl& encoder) {
  // A value near 1000 squares to about 1e6, where neighbouring float32 values lie 0.0625 apart,
  // enough to swallow a small variance.
  encoder.layer4->at<ResBlock2dImpl>(2).bn2->bias.add_(1000.0);
  encoder.fc->weight.narrow(1, 0, POOLED).zero_();
}

struct ReferenceCase {
  const char* label;
  void (*prepare)(SpeakerEncoderImpl&);
};

const ReferenceCase REFERENCE_CASES[] = {
    {"seeded state", keep_seeded_state},
    {"deviation of offset features", offset_features_and_project_deviation},
};

TEST_F(SpeakerEncoderTest, EvalModeMatchesIndependentPythonComputation) {
  for (const ReferenceCase& c : REFERENCE_CASES) {
    SCOPED_TRACE(c.label);
    // The encoder is not reseeded between cases, so changes accumulate and the unmodified case has
    // to come first.
    c.prepare(*encoder);
    const at::Tensor mel = torch::randn({2, MEL_BINS, 37}) * 2.0 - 4.0;
    // Cloned because the buffer could be updated in place; in training mode the forward pass would
    // change it and the check below would fail.
    const at::Tensor running_var_before = encoder->bn1->running_var.clone();
    const at::Tensor out = run(mel);
    const at::Tensor expected = python_reference(*encoder, mel);
    ASSERT_TRUE(expected.defined());
    EXPECT_TRUE(torch::allclose(out, expected, 1e-4, 1e-5))
        << "max difference " << (out - expected).abs().max().item<double>();
    EXPECT_TRUE(torch::equal(encoder->bn1->running_var, running_var_before));
  }
}

// With one frame the softmax weight is 1, the frame equals the weighted mean and the
// deviation is the floor's root. The projection is set so that embedding[j] / embedding[511]
// reads off deviation channel j.
TEST_F(SpeakerEncoderTest, SingleFrameDeviationIsRootOfFloor) {
  const int64_t probe = EMBEDDING - 1;
  encoder->fc->weight.zero_();
  encoder->fc->bias.zero_();
  // Sets weight[j][2048 + j] to 1 for j from 0 to 510, so output j is deviation channel j before
  // normalisation, while output 511 is the constant 1 from its bias.
  encoder->fc->weight.narrow(1, POOLED, probe).narrow(0, 0, probe).copy_(torch::eye(probe));
  encoder->fc->bias[probe].fill_(1.0);
  const at::Tensor y = run(torch::randn({1, MEL_BINS, 1}));
  // The embedding is scaled to unit length; dividing by the constant entry cancels that unknown
  // factor and leaves about 0.001 per channel.
  const at::Tensor deviation = y[0].narrow(0, 0, probe) / y[0][probe];
  const at::Tensor floor_root = torch::full({probe}, std::sqrt(1e-6f));
  EXPECT_TRUE(torch::allclose(deviation, floor_root, 1e-5, 0.0)) << deviation.narrow(0, 0, 4);
}

TEST_F(SpeakerEncoderTest, ZeroProjectionGivesZeroEmbedding) {
  encoder->fc->weight.zero_();
  encoder->fc->bias.zero_();
  // Dividing by an unbounded zero norm would give NaN, which never compares equal, so this also
  // covers the normalisation of a zero vector.
  EXPECT_TRUE(torch::equal(run(torch::randn({1, MEL_BINS, 5})), torch::zeros({1, EMBEDDING})));
}

struct ShapeCase {
  int64_t batch;
  int64_t frames;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << "batch" << c.batch << "_frames" << c.frames; }

// The base fixture already derives from testing::Test, so only the parameter interface is added
// and the seeding in SetUp still applies.
class SpeakerEncoderShapes : public SpeakerEncoderTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(SpeakerEncoderShapes, ReportsResNetShapeAndGivesUnitRows) {
  const auto [batch, frames] = GetParam();
  int64_t width = frames;
  // Each halving rounds up: 601 frames become 301, 151 and 76, and a single frame stays 1.
  for (int halving = 0; halving < 3; ++halving) width = (width + 1) / 2;
  std::string log;
  const at::Tensor y = run(torch::randn({batch, MEL_BINS, frames}), &log);
  const std::string b = std::to_string(batch);
  // The whole captured text is compared, so an extra line on stderr also fails the test.
  EXPECT_EQ(log, "[speaker_encoder] After ResNet: [" + b + ", 256, 8, " + std::to_string(width) +
                     "]\n[speaker_encoder] Output: [" + b + ", 512]\n");
  ASSERT_EQ(y.sizes(), (std::vector<int64_t>{batch, EMBEDDING}));
  EXPECT_TRUE(torch::allclose(y.pow(2).sum(1), torch::ones({batch}), 1e-5, 1e-5));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SpeakerEncoderShapes,
                         testing::Values(ShapeCase{1, 1}, ShapeCase{1, 100}, ShapeCase{2, 25}, ShapeCase{1, 601}));

}  // namespace
