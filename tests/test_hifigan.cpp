/*
 * Checks a HiFi-GAN style waveform decoder in LibTorch against two independent computations: a
 * Python reference script and LibTorch's own convolutions. One seeded full-size decoder is built
 * on first use and shared by the tests, so none of them may change its weights. For the numeric
 * cases, weights and inputs are written as raw float32 files, the script runs in a shell, and its
 * results are read back and compared. The script also returns deliberately wrong variants, which
 * the output must not match. Further tests cover parameter names, output lengths, rejected shapes
 * and the time-major layers, the last with small random weights of their own.
 */
#include "hifigan/hifigan.h"
#include "hifigan/time_major.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using Shape = std::vector<int64_t>;
using NamedTensors = std::vector<std::pair<std::string, at::Tensor>>;

// The value itself is free to change: the reference reads the exported weights and does not have
// to reproduce LibTorch's random numbers.
constexpr uint64_t WEIGHT_SEED = 20240611;
// Float32 results of the two computations agree to a few 1e-7.
constexpr double REFERENCE_TOLERANCE = 1e-5;
// A wrong variant of the computation must move some value by more than this.
constexpr double VARIANT_MIN_DIFFERENCE = 10 * REFERENCE_TOLERANCE;

// The full-size decoder with seeded weights, built once for the whole program.
HifiDecoder& shared_decoder() {
  // The seed must be set before HifiDecoder is constructed, because construction draws the initial
  // weights. The static makes this happen once, at the first call. That call also resets the
  // global random generator, so a test that wants repeatable inputs draws them before it first
  // touches the decoder.
  static HifiDecoder decoder = [] {
    torch::manual_seed(WEIGHT_SEED);
    HifiDecoder built;
    built->eval();
    return built;
  }();
  return decoder;
}

// This is the decoder's own submodule and not a copy, so weights exported from here are also the
// ones the whole decoder runs with.
HifiganGenerator& shared_generator() { return shared_decoder()->waveform_decoder; }

// --- tensor exchange with the Python reference -------------------------------------------

// Writes tensors.txt ("name dim...") and one raw float32 file per tensor into `dir`.
void write_tensors(const std::string& dir, const NamedTensors& tensors) {
  kelm_test::run_shell("mkdir -p '" + dir + "'");
  std::ostringstream index;
  for (const auto& [name, tensor] : tensors) {
    // The bytes are copied straight from data_ptr(), so the elements must lie in row-major order.
    // contiguous() copies a tensor whose strides differ, such as a weight kept in another memory
    // layout, and leaves the original as it is.
    const at::Tensor data = tensor.detach().contiguous();
    // The size assumes four bytes per element, so tensors passed in must be float32.
    kelm_test::write_file(dir + "/" + name + ".f32",
                          std::string(static_cast<const char*>(data.data_ptr()),
                                      data.numel() * sizeof(float)));
    index << name;
    for (int64_t d : data.sizes()) index << ' ' << d;
    index << '\n';
  }
  kelm_test::write_file(dir + "/tensors.txt", index.str());
}

// Names are the dotted paths of the module tree, in registration order, which expect_parameters
// relies on. The tensors share storage with the module's parameters.
NamedTensors parameters_of(const torch::nn::Module& module) {
  NamedTensors named;
  for (const auto& item : module.named_parameters()) named.emplace_back(item.key(), item.value());
  return named;
}

// Reads the results the reference wrote into `dir` (results.txt and raw files).
std::map<std::string, at::Tensor> read_results(const std::string& dir) {
  std::map<std::string, at::Tensor> results;
  std::istringstream index(kelm_test::read_file(dir + "/results.txt"));
  std::string line;
  while (std::getline(index, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    Shape shape;
    // The name is followed by as many sizes as the line holds: "expected 2 1 768" gives the shape
    // {2, 1, 768} and reads expected.f32. A name without sizes gives an empty shape, a scalar.
    for (int64_t d; fields >> d;) shape.push_back(d);
    std::string bytes = kelm_test::read_file(dir + "/" + name + ".f32");
    // from_blob neither copies nor owns the bytes, and the string dies at the end of this
    // iteration, so the clone is required. It does not check the length either: the file must hold
    // as many floats as the shape says.
    results[name] = torch::from_blob(bytes.data(), shape, torch::kFloat32).clone();
  }
  return results;
}

// Runs the reference script in `mode` and returns its results.
std::map<std::string, at::Tensor> run_reference(const std::string& mode,
                                                const std::string& weights_dir,
                                                const std::string& case_dir,
                                                const std::string& extra_args = "") {
  // The paths are quoted for the shell, but extra_args is left bare so that it splits into
  // separate arguments: "1 3 5" reaches the script as three.
  const std::string command = std::string(KELM_PYTHON) + " '" +
                              kelm_test::fixture_path("hifigan_reference.py") + "' " + mode +
                              " '" + weights_dir + "' '" + case_dir + "' " + extra_args;
  // EXPECT and not ASSERT, because ASSERT macros return without a value and cannot be used in a
  // function that returns a map. After a failed run the results are therefore still looked for.
  EXPECT_EQ(kelm_test::run_shell(command), 0) << command;
  return read_results(case_dir);
}

// The shared generator's weights, exported once.
const std::string& exported_generator_weights() {
  // Later calls reuse the same directory, which stays correct as long as the shared weights do not
  // change after the first export.
  static const std::string dir = [] {
    const std::string path = kelm_test::temp_path("generator_weights");
    write_tensors(path, parameters_of(*shared_generator()));
    return path;
  }();
  return dir;
}

// Subtraction broadcasts, so shapes that differ may still give a number. Callers compare the sizes
// first where a mismatch is possible.
double max_abs_difference(const at::Tensor& a, const at::Tensor& b) {
  return (a - b).abs().max().item<double>();
}

// `actual` matches results["expected"], and every other result (a wrong variant of the
// computation) is clearly different from it.
void expect_matches_only_expected(const at::Tensor& actual,
                                  const std::map<std::string, at::Tensor>& results) {
  // These assertions leave only this helper, but they keep at() from throwing on a missing entry
  // and the subtraction from broadcasting.
  ASSERT_EQ(results.count("expected"), 1u);
  ASSERT_EQ(actual.sizes(), results.at("expected").sizes());
  EXPECT_LT(max_abs_difference(actual, results.at("expected")), REFERENCE_TOLERANCE);
  // The two bounds leave a gap: a result within 1e-5 of "expected" and more than 1e-4 from a
  // variant at some value proves that the two references differ there by more than 9e-5. A variant
  // too close to the expected result thus fails the test instead of passing unnoticed.
  for (const auto& [name, variant] : results) {
    if (name == "expected") continue;
    EXPECT_GT(max_abs_difference(actual, variant), VARIANT_MIN_DIFFERENCE)
        << "indistinguishable from the variant " << name;
  }
}

// --- parameter layout --------------------------------------------------------------------

struct ExpectedParameter {
  std::string name;
  Shape shape;
};

// Conv1d weights are [out, in, k]; ConvTranspose1d weights are [in, out, k]; biases [out].
void add_conv(std::vector<ExpectedParameter>& out, const std::string& path, Shape weight,
              bool bias = true) {
  out.push_back({path + ".weight", weight});
  if (bias) out.push_back({path + ".bias", {weight[0]}});
}

void add_transposed_conv(std::vector<ExpectedParameter>& out, const std::string& path,
                         Shape weight) {
  out.push_back({path + ".weight", weight});
  // A transposed convolution stores its input channels first, so the bias length is the second
  // size: {512, 256, 16} gives a bias of {256}.
  out.push_back({path + ".bias", {weight[1]}});
}

// The generator's parameter list in registration order, built from the layer table.
std::vector<ExpectedParameter> expected_generator_parameters() {
  // Upsampling stage i goes from channels[i] to channels[i + 1], so five entries describe four
  // stages.
  const std::vector<int64_t> channels = {512, 256, 128, 64, 32};
  const std::vector<int64_t> upsample_kernels = {16, 16, 4, 4};
  const std::vector<int64_t> block_kernels = {3, 7, 11};
  const int convs_per_list = 3;  // one per dilation 1, 3, 5

  std::vector<ExpectedParameter> expected;
  add_conv(expected, "conv_pre", {512, 1024, 7});
  add_conv(expected, "cond_layer", {512, 512, 1});
  for (int i = 0; i < 4; ++i) {
    add_transposed_conv(expected, "ups." + std::to_string(i),
                        {channels[i], channels[i + 1], upsample_kernels[i]});
  }
  for (int i = 0; i < 4; ++i) {
    add_conv(expected, "conds." + std::to_string(i), {channels[i + 1], 512, 1});
  }
  for (int n = 0; n < 12; ++n) {
    // Each stage has three residual blocks, one per kernel size. Block 7 belongs to stage 7 / 3 =
    // 2, which outputs channels[3] = 64, and has kernel block_kernels[1] = 7.
    const int64_t ch = channels[n / 3 + 1];
    const int64_t k = block_kernels[n % 3];
    // All of convs1 comes before convs2, as the comparison is by position and not by name.
    for (const std::string list : {"convs1", "convs2"}) {
      for (int j = 0; j < convs_per_list; ++j) {
        add_conv(expected,
                 "resblocks." + std::to_string(n) + "." + list + "." + std::to_string(j),
                 {ch, ch, k});
      }
    }
  }
  add_conv(expected, "conv_post", {1, 32, 7}, /*bias=*/false);
  return expected;
}

void expect_parameters(const torch::nn::Module& module, const std::string& prefix) {
  const std::vector<ExpectedParameter> expected = expected_generator_parameters();
  const NamedTensors actual = parameters_of(module);
  // The sum is 4 for conv_pre and cond_layer, 8 for ups, 8 for conds, 12 * 6 * 2 = 144 for the
  // blocks and 1 for conv_post without a bias. The sizes must agree before the loop indexes both
  // lists.
  ASSERT_EQ(expected.size(), 165u);
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].first, prefix + expected[i].name) << "parameter #" << i;
    EXPECT_EQ(actual[i].second.sizes(), at::IntArrayRef(expected[i].shape))
        << prefix + expected[i].name;
  }
  EXPECT_TRUE(module.named_buffers().is_empty());
}

TEST(HifiganParameters, NamesShapesAndOrderFollowTheLayerTable) {
  {
    SCOPED_TRACE("generator");
    expect_parameters(*shared_generator(), "");
  }
  {
    SCOPED_TRACE("decoder");
    // The same 165 entries are expected under the prefix, so this also shows that the decoder adds
    // no parameters of its own around the generator.
    expect_parameters(*shared_decoder(), "waveform_decoder.");
  }
}

// --- lengths, shapes and diagnostics ------------------------------------------------------

TEST(HifiganLengths, DecoderOutputFollowsTheWorkedLengthTable) {
  struct Case {
    int64_t batch;
    int64_t positions;
    int64_t samples;
  };
  // At 256 samples per frame these are 4, 43, 435 and 640 frames. With 640 frames for 147
  // positions as the ratio, 10 positions would give 43.5 and 100 would give 435.4, so the expected
  // counts are rounded down.
  const std::vector<Case> cases = {
      {1, 1, 1024}, {1, 10, 11008}, {1, 100, 111360}, {1, 147, 163840}, {2, 10, 11008}};
  // The weights still require gradients, so without the guard each forward pass would record a
  // graph and hold on to its intermediate results.
  torch::NoGradGuard no_grad;
  for (const Case& c : cases) {
    SCOPED_TRACE("B = " + std::to_string(c.batch) + ", T = " + std::to_string(c.positions));
    const at::Tensor waveform = shared_decoder()->forward(
        torch::randn({c.batch, c.positions, 1024}), torch::randn({c.batch, 512, 1}));
    EXPECT_EQ(waveform.sizes(), at::IntArrayRef({c.batch, 1, c.samples}));
    EXPECT_LE(waveform.abs().max().item<float>(), 1.0f);
  }
}

// The factor is the product of the four upsampling rates, 8 * 8 * 2 * 2 = 256. A single frame is
// included as the shortest input.
TEST(HifiganLengths, GeneratorEmits256SamplesPerFrame) {
  torch::NoGradGuard no_grad;
  for (int64_t frames : {1, 5}) {
    const at::Tensor waveform =
        shared_generator()->forward(torch::randn({1, 1024, frames}), torch::randn({1, 512, 1}));
    EXPECT_EQ(waveform.sizes(), at::IntArrayRef({1, 1, 256 * frames}));
  }
}

TEST(HifiganLengths, DecoderReportsGeneratorInputAndOutputSizes) {
  torch::NoGradGuard no_grad;
  testing::internal::CaptureStderr();
  shared_decoder()->forward(torch::randn({1, 10, 1024}), torch::randn({1, 512, 1}));
  // The text is compared exactly, so any other output on stderr during the call fails the test.
  // Ten positions of 1024 channels reach the generator channels first as 43 frames, and 43 * 256 =
  // 11008 samples.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[hifigan] Input to generator: [1, 1024, 43], spk: [1, 512, 1]\n"
            "[hifigan] Output waveform: [1, 1, 11008] at 24kHz\n");
}

// --- rejected inputs ----------------------------------------------------------------------

TEST(HifiganInputs, SpeakerEmbeddingWithoutTimeAxisIsRejected) {
  torch::NoGradGuard no_grad;
  const at::Tensor flat_embedding = torch::randn({1, 512});
  EXPECT_THROW(shared_generator()->forward(torch::randn({1, 1024, 4}), flat_embedding),
               c10::Error);

  // Capturing starts after the generator check, so only the decoder's output counts. EXPECT_THROW
  // catches the exception, which lets the test go on and end the capture below.
  testing::internal::CaptureStderr();
  EXPECT_THROW(shared_decoder()->forward(torch::randn({1, 4, 1024}), flat_embedding),
               c10::Error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no line before the failed size read";
}

TEST(HifiganInputs, MalformedLatentsAreRejected) {
  // Each shape departs from [batch, positions, 1024] in one respect only, so a case cannot pass
  // because of some other error in the latents.
  const std::vector<std::pair<std::string, Shape>> cases = {
      {"two-dimensional", {10, 1024}},
      {"four-dimensional", {1, 1, 10, 1024}},
      {"wrong channel count", {1, 10, 512}},
  };
  torch::NoGradGuard no_grad;
  for (const auto& [label, shape] : cases) {
    EXPECT_THROW(shared_decoder()->forward(torch::randn(shape), torch::randn({1, 512, 1})),
                 c10::Error)
        << label;
  }
}

// --- numbers against the reference --------------------------------------------------------

TEST(HifiganNumerics, ResidualBlockMatchesReferenceWithSlope01) {
  // These must stay the same as the "1 3 5" passed to the script below, which is how the reference
  // learns the dilations.
  const std::vector<int> dilations = {1, 3, 5};
  torch::manual_seed(7);
  HifiResBlock block(6, 7, dilations);
  const at::Tensor x = torch::randn({2, 6, 40});

  const std::string dir = kelm_test::temp_path("block");
  NamedTensors tensors = parameters_of(*block);
  // The input travels with the block's parameters, so one directory serves as both the weights and
  // the case directory.
  tensors.emplace_back("x", x);
  write_tensors(dir, tensors);
  const auto results = run_reference("block", dir, dir, "1 3 5");

  torch::NoGradGuard no_grad;
  expect_matches_only_expected(block->forward(x), results);
}

TEST(HifiganNumerics, GeneratorMatchesReferenceWithAveragedBlocksAndSlope01) {
  // x and g are drawn before exported_generator_weights() can build the shared decoder and reseed,
  // so they are the same whether this test runs alone or after others.
  torch::manual_seed(11);
  // Two utterances with different speakers: each row is conditioned on its own embedding.
  const at::Tensor x = torch::randn({2, 1024, 3});
  const at::Tensor g = torch::randn({2, 512, 1});

  const std::string dir = kelm_test::temp_path("generator_case");
  write_tensors(dir, {{"x", x}, {"g", g}});
  const auto results = run_reference("generator", exported_generator_weights(), dir);

  torch::NoGradGuard no_grad;
  expect_matches_only_expected(shared_generator()->forward(x, g), results);
}

TEST(HifiganNumerics, DecoderStretchesInTwoSeparateInterpolations) {
  torch::manual_seed(13);
  const at::Tensor latents = torch::randn({1, 10, 1024});
  const at::Tensor g = torch::randn({1, 512, 1});
  // Copying a tensor object only shares its storage, so clones are needed to detect a forward pass
  // that writes into its inputs. The check at the end is for exact equality.
  const at::Tensor latents_before = latents.clone();
  const at::Tensor g_before = g.clone();

  const std::string dir = kelm_test::temp_path("decoder_case");
  write_tensors(dir, {{"latents", latents}, {"g", g}});
  const auto results = run_reference("decoder", exported_generator_weights(), dir);

  torch::NoGradGuard no_grad;
  expect_matches_only_expected(shared_decoder()->forward(latents, g), results);
  EXPECT_TRUE(torch::equal(latents, latents_before));
  EXPECT_TRUE(torch::equal(g, g_before));
}

// --- time-major layers against LibTorch's convolutions --------------------------------------

at::Tensor leaky(const at::Tensor& x) { return torch::leaky_relu(x, kelm_hifi::LEAKY_SLOPE); }

std::string conv_case(int64_t kernel, int64_t dilation, int64_t length) {
  return "kernel " + std::to_string(kernel) + " dilation " + std::to_string(dilation) + " length " +
         std::to_string(length);
}

TEST(HifiganTimeMajor, ConvolutionsMatchLibTorch) {
  using kelm_hifi::InputActivation;
  struct Case {
    int64_t in, out, kernel, dilation, length;
    bool leaky;
  };
  // The blocks' kernels and dilations, inputs shorter than the reach, a length
  // that no dilation divides, and more than one column piece and term piece.
  const Case cases[] = {{6, 6, 3, 1, 40, true},  {5, 7, 7, 3, 1, true},    {4, 4, 11, 5, 2, true},
                        {33, 40, 11, 5, 23, true}, {64, 70, 7, 1, 9, false}, {300, 3, 3, 3, 17, true}};
  torch::NoGradGuard no_grad;
  torch::manual_seed(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(conv_case(c.kernel, c.dilation, c.length));
    at::Tensor weight = torch::randn({c.out, c.in, c.kernel});
    const at::Tensor bias = torch::randn({c.out});
    const at::Tensor x = torch::randn({c.length, c.in});
    // conv_time_major applies the activation itself, so the reference gets it applied beforehand.
    // The transpose and the added batch axis turn [length, in] into the [1, in, length] that
    // conv1d takes.
    const at::Tensor input = (c.leaky ? leaky(x) : x).t().unsqueeze(0);
    // This padding keeps the length unchanged: kernel 11 with dilation 5 spans 50 extra positions
    // and is padded by 25 on each side, so even a length of 2 stays 2.
    const at::Tensor expected =
        at::conv1d(input, weight, bias, 1, (c.kernel - 1) / 2 * c.dilation, c.dilation)[0].t();

    const at::Tensor before = weight.clone();
    kelm_hifi::lay_out_conv_taps(weight);
    ASSERT_TRUE(kelm_hifi::has_conv_taps_layout(weight));
    // Laying out the taps may change how the weight is stored but not what it holds: equal()
    // compares by index, whatever the strides.
    ASSERT_TRUE(weight.equal(before));
    const auto act = c.leaky ? InputActivation::kLeaky : InputActivation::kNone;
    const kelm_hifi::ConvTaps taps = kelm_hifi::conv_taps(weight, bias, c.dilation);
    const at::Tensor ours = kelm_hifi::conv_time_major(x, taps, act);
    ASSERT_EQ(ours.sizes(), expected.sizes());
    // The bound scales with the largest expected value, since sums over many unit-variance
    // products, 33 * 11 = 363 per output in one case, grow well beyond 1 and their rounding error
    // grows with them.
    EXPECT_LT(max_abs_difference(ours, expected), REFERENCE_TOLERANCE * expected.abs().max().item<double>());
  }
}

TEST(HifiganTimeMajor, ConvolvedPairsAddWhatLibTorchComputes) {
  struct Case {
    int64_t channels, kernel, dilation, length;
  };
  // As in the residual blocks, with inputs shorter than the reach and lengths
  // that the dilation does not divide.
  const Case cases[] = {{6, 3, 1, 40}, {5, 7, 3, 1}, {4, 11, 5, 2}, {33, 11, 5, 23}, {40, 7, 3, 301}};
  torch::NoGradGuard no_grad;
  torch::manual_seed(23);
  for (const Case& c : cases) {
    SCOPED_TRACE(conv_case(c.kernel, c.dilation, c.length));
    at::Tensor first = torch::randn({c.channels, c.channels, c.kernel});
    at::Tensor second = torch::randn({c.channels, c.channels, c.kernel});
    const at::Tensor first_bias = torch::randn({c.channels});
    const at::Tensor second_bias = torch::randn({c.channels});
    const at::Tensor y = torch::randn({c.length, c.channels});
    // Only the first convolution is dilated. For kernel 7 and dilation 3 the reach is 3, so the
    // first is padded by 9 and the second by 3, and both keep the length.
    const int64_t reach = (c.kernel - 1) / 2;
    const at::Tensor between = at::conv1d(leaky(y).t().unsqueeze(0), first, first_bias, 1,
                                          reach * c.dilation, c.dilation);
    const at::Tensor added = at::conv1d(leaky(between), second, second_bias, 1, reach)[0].t();

    kelm_hifi::lay_out_conv_taps(first);
    kelm_hifi::lay_out_conv_taps(second);
    // add_convolved_pair adds its result into the tensor it is given, so it works on a clone and y
    // stays available for the comparison.
    at::Tensor ours = y.clone();
    kelm_hifi::add_convolved_pair(ours, kelm_hifi::conv_taps(first, first_bias, c.dilation),
                                  kelm_hifi::conv_taps(second, second_bias, 1));
    // The bound is relative to the added part alone, so a large y does not loosen it.
    EXPECT_LT(max_abs_difference(ours, y + added), REFERENCE_TOLERANCE * added.abs().max().item<double>());
  }
}

TEST(HifiganTimeMajor, UpsamplingMatchesLibTorch) {
  struct Case {
    int64_t in, out, rate, length;
  };
  // The generator's rates, one input frame, and more than one column piece.
  const Case cases[] = {{24, 20, 8, 9}, {7, 5, 2, 1}, {40, 33, 2, 13}};
  torch::NoGradGuard no_grad;
  torch::manual_seed(19);
  for (const Case& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate) + " length " + std::to_string(c.length));
    // With kernel 2 * rate and padding rate / 2, an even rate gives exactly length * rate outputs:
    // 9 frames at rate 8 give 8 * 8 - 8 + 16 = 72.
    at::Tensor weight = torch::randn({c.in, c.out, 2 * c.rate});
    const at::Tensor bias = torch::randn({c.out});
    const at::Tensor x = torch::randn({c.length, c.in});
    const at::Tensor expected =
        at::conv_transpose1d(leaky(x).t().unsqueeze(0), weight, bias, c.rate, c.rate / 2)[0].t();
    const at::Tensor before = weight.clone();
    kelm_hifi::lay_out_upsample_taps(weight);
    ASSERT_TRUE(kelm_hifi::has_upsample_taps_layout(weight));
    ASSERT_TRUE(weight.equal(before));
    const at::Tensor ours = kelm_hifi::upsample_time_major(
        x, kelm_hifi::upsample_taps(weight, c.rate), bias, kelm_hifi::InputActivation::kLeaky);
    ASSERT_EQ(ours.sizes(), expected.sizes());
    EXPECT_LT(max_abs_difference(ours, expected), REFERENCE_TOLERANCE * expected.abs().max().item<double>());
  }
}

}  // namespace
