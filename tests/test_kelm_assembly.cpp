// Checkpoint name mapping and copying archive tensors into parameters.
#include <gtest/gtest.h>

#include <memory>

#include "kelm/model_assembly.h"
#include "manifest_loader/archive_writer.h"
#include "test_support.h"

// Checks the two steps that bring a checkpoint into the modules: gpt_checkpoint_name turns a
// decoder module path into the stored name, and load_tensor_into fills a target from the archive.
// The transposed flag is asked of the mapped name, so the cases run one function's result into the
// other. The LoadTensorInto tests share one archive handle that is opened once for the suite; the
// last test writes its own archive because it frees the handle midway and then goes on using the
// tensors.
TEST(CheckpointNames, DecoderPathsMapOntoTrainingNames) {
  struct Case {
    const char* path;
    const char* name;
    bool transposed;
  };
  const Case cases[] = {
      {"text_embedding.weight", "gpt.text_embedding.weight", false},
      {"mel_pos_embedding.emb.weight", "gpt.mel_pos_embedding.emb.weight", false},
      {"gpt.0.ln_1.weight", "gpt.gpt.h.0.ln_1.weight", false},
      {"gpt.7.c_attn.weight", "gpt.gpt.h.7.attn.c_attn.weight", true},
      {"gpt.7.c_attn.bias", "gpt.gpt.h.7.attn.c_attn.bias", false},
      {"gpt.12.c_proj.weight", "gpt.gpt.h.12.attn.c_proj.weight", true},
      {"gpt.29.c_fc.weight", "gpt.gpt.h.29.mlp.c_fc.weight", true},
      {"gpt.3.c_proj_mlp.weight", "gpt.gpt.h.3.mlp.c_proj.weight", true},
      {"gpt.3.c_proj_mlp.bias", "gpt.gpt.h.3.mlp.c_proj.bias", false},
      {"gpt_ln_f.bias", "gpt.gpt.ln_f.bias", false},
      {"final_norm.weight", "gpt.final_norm.weight", false},
      {"mel_head.weight", "gpt.mel_head.weight", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(gpt_checkpoint_name(c.path), c.name);
    EXPECT_EQ(is_transposed_checkpoint_name(gpt_checkpoint_name(c.path)), c.transposed);
  }
}

class LoadTensorInto : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string path = kelm_test::temp_path("load_into.kelm");
    {
      // The writer must go out of scope, which completes the file, before manifest_load opens it.
      ArchiveWriter writer(path);
      // Each value is its own row-major index, so [r][c] holds r * 3072 + c and a misplaced
      // element shows; the largest, 3145727, is still exact in float32.
      writer.add("wide", at::arange(1024 * 3072, at::kFloat).reshape({1024, 3072}));
      writer.add("bias", at::arange(5, at::kFloat));
      writer.add("row", at::arange(5, at::kFloat).reshape({1, 5}));
      writer.add("ragged", at::arange(37 * 21, at::kFloat).reshape({37, 21}));
    }
    archive_ = manifest_load(path);
  }
  static void TearDownTestSuite() { manifest_free(archive_); }
  static ManifestData* archive_;
};
ManifestData* LoadTensorInto::archive_ = nullptr;

TEST_F(LoadTensorInto, TransposesTwoDimensionalTensorsOnly) {
  at::Tensor weight = at::zeros({3072, 1024});
  ASSERT_TRUE(load_tensor_into(archive_, "wide", weight, true));
  // Target [5][7] comes from stored [7][5], which holds 7 * 3072 + 5 = 21509.
  EXPECT_EQ(weight[5][7].item<float>(), 7.0f * 3072 + 5);
  EXPECT_TRUE(weight.equal(at::arange(1024 * 3072, at::kFloat).reshape({1024, 3072}).t()));

  // Sides that are no multiple of the copy's tiles.
  at::Tensor ragged = at::zeros({21, 37});
  ASSERT_TRUE(load_tensor_into(archive_, "ragged", ragged, true));
  EXPECT_TRUE(ragged.equal(at::arange(37 * 21, at::kFloat).reshape({37, 21}).t()));

  at::Tensor bias = at::zeros({5});
  // The transpose flag is set here too, but a one-dimensional tensor has nothing to swap and keeps
  // its order.
  ASSERT_TRUE(load_tensor_into(archive_, "bias", bias, true));
  EXPECT_TRUE(bias.equal(at::arange(5, at::kFloat)));
}

TEST_F(LoadTensorInto, MismatchAndMissingLeaveTheTargetUnchanged) {
  // The fill value 9 makes a partial write visible after both failed loads.
  at::Tensor weight = at::full({3072, 1024}, 9.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_tensor_into(archive_, "wide", weight, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[kelm] Shape mismatch: wide expected [3072,1024] got [1024,3072]\n");
  EXPECT_FALSE(load_tensor_into(archive_, "absent", weight, false));
  EXPECT_TRUE(weight.eq(9.0f).all().item<bool>());
}

TEST_F(LoadTensorInto, FillsATrainableParameterInPlace) {
  torch::nn::Linear layer(5, 1);
  // This handle shares the layer's tensor, so a load through it must show up in layer->weight;
  // replacing the handle's tensor alone would not pass.
  at::Tensor weight = layer->weight;
  ASSERT_TRUE(load_tensor_into(archive_, "row", weight, false));
  EXPECT_TRUE(layer->weight.equal(at::arange(5, at::kFloat).reshape({1, 5})));
  EXPECT_TRUE(layer->weight.requires_grad());
  // No grad_fn means that autograd did not record the fill and the weight is still a leaf.
  EXPECT_FALSE(layer->weight.grad_fn());
}

// A tensor the archive maps becomes the target's values without a copy (a
// transposed one as a view of the stored layout) and stays valid after the
// archive is freed; one that starts off the alignment (here inside a shared
// record) is copied into the target's own storage.
TEST(LoadTensorIntoMapped, AlignedTensorsAreUsedInPlaceOthersCopied) {
  const at::Tensor wide = at::randn({64, 48});
  const at::Tensor shared_head = at::randn({3});
  const at::Tensor shared_tail = at::randn({4, 5});
  const std::string path = kelm_test::temp_path("load_mapped.kelm");
  {
    ArchiveWriter writer(path);
    writer.add("wide", wide);
    // The three floats of head put tail 12 bytes into their shared record.
    writer.add_shared({{"head", shared_head}, {"tail", shared_tail}});
  }
  ManifestData* archive = manifest_load(path);
  ASSERT_NE(archive, nullptr);
  at::Tensor transposed = at::zeros({48, 64});
  at::Tensor plain = at::zeros({64, 48});
  at::Tensor offset = at::zeros({4, 5});
  ASSERT_TRUE(load_tensor_into(archive, "wide", transposed, true));
  ASSERT_TRUE(load_tensor_into(archive, "wide", plain, false));
  ASSERT_TRUE(load_tensor_into(archive, "tail", offset, false));
  EXPECT_TRUE(manifest_is_mapped(archive, transposed));
  // Stored rows of 48 have strides {48, 1}; the transposed view swaps them and moves no data.
  EXPECT_EQ(transposed.strides(), at::IntArrayRef({1, 48}));
  EXPECT_TRUE(manifest_is_mapped(archive, plain));
  EXPECT_EQ(plain.data_ptr(), transposed.data_ptr());
  EXPECT_FALSE(manifest_is_mapped(archive, offset));
  // The mapping queries need the handle, so they come before this; the comparisons after it read
  // tensors that outlive the archive.
  manifest_free(archive);

  EXPECT_TRUE(transposed.equal(wide.t()));
  EXPECT_TRUE(plain.equal(wide));
  EXPECT_TRUE(offset.equal(shared_tail));
}
