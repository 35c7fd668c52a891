// Loading packed decoder weights into the modules: kept packed where the
// decoder allows it, refused (and not filled) anywhere else.
#include <gtest/gtest.h>

#include <string>

#include "engine/model.h"
#include "kelm/deferred_init.h"
#include "kelm/model_assembly.h"
#include "manifest_loader/archive_writer.h"
#include "test_support.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Loads an archive of float16, q8 and q4 weights into freshly assembled modules, then reads the
// outcome from the log and from the modules. DeferredInit must exist before assemble_modules and
// be told when construction ends; fill_weights runs next, and finish gives initial values to what
// was not filled. A weight that stays packed leaves its ordinary tensor empty, while a refused one
// is reported in the log. The second test checks separately which checkpoint names count as
// packable.
TEST(PackedWeightLoading, PackableWeightsStayPackedAndOthersAreRefused) {
  const std::string path = kelm_test::temp_path("packed.kelm");
  // Packed weights are stored as [out, in]: c_attn takes 1024 inputs to 3072 outputs, where the
  // float32 form is [1024, 3072].
  const at::Tensor c_attn = at::randn({3072, 1024});
  {
    ArchiveWriter writer(path);
    writer.add("gpt.gpt.h.4.attn.c_attn.weight", c_attn, WeightType::kQ8);
    writer.add("gpt.mel_head.weight", at::randn({1026, 1024}), WeightType::kFloat16);
    writer.add("gpt.gpt.h.5.mlp.c_proj.weight", at::randn({1024, 4096}), WeightType::kQ4);
    // Packed rows run along the input: [in, out], the float32 orientation, does not fit.
    writer.add("gpt.gpt.h.4.mlp.c_fc.weight", at::randn({1024, 4096}), WeightType::kFloat16);
    writer.add("gpt.text_embedding.weight", at::randn({6681, 1024}), WeightType::kFloat16);
    writer.add("gpt.conditioning_encoder.init.weight", at::randn({1024, 80, 1}).reshape({1024, 80}),
               WeightType::kFloat16);
    writer.add("gpt.text_head.weight", at::randn({6681, 1024}), WeightType::kQ4);
  }
  ManifestData* archive = manifest_load(path);
  ASSERT_NE(archive, nullptr);
  KELMModel model;
  DeferredInit initial_values;
  assemble_modules(model);
  initial_values.end_construction();
  CaptureStderr();
  fill_weights(model, archive);
  const std::string log = GetCapturedStderr();
  initial_values.finish();
  // The archive goes before the modules are inspected, so what they hold must not depend on the
  // handle.
  manifest_free(archive);

  // The 3 are the mel head, layer 4's c_attn and layer 5's mlp c_proj; refused and misshapen
  // weights are not counted.
  EXPECT_NE(log.find("[kelm] GPTDecoder: 3/372 weights (1 as float16, 1 as q8, 1 as q4)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[kelm] ConditioningEncoder: 0/38 weights\n"), std::string::npos) << log;
  for (const char* refused : {"gpt.text_embedding.weight", "gpt.conditioning_encoder.init.weight"}) {
    EXPECT_NE(log.find(std::string("[kelm] Refused ") + refused +
                       ": stored as float16, which only the decoder's layer and code-head weights may use\n"),
              std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("[kelm] Refused gpt.text_head.weight: stored as q4, which only the decoder's "
                     "layer and code-head weights may use\n"),
            std::string::npos)
      << log;
  // A c_fc name is packable, so this weight fails on its shape and gives another message than the
  // refusals.
  EXPECT_NE(log.find("[kelm] Shape mismatch: gpt.gpt.h.4.mlp.c_fc.weight expected [4096,1024] got [1024,4096]\n"),
            std::string::npos)
      << log;

  GPTDecoderImpl& d = *model.gpt_decoder;
  const GPT2LayerImpl& layer = *d.gpt[4]->as<GPT2LayerImpl>();
  ASSERT_TRUE(layer.c_attn_packed.defined());
  EXPECT_EQ(layer.c_attn_packed.type, WeightType::kQ8);
  EXPECT_EQ(layer.c_attn->weight.numel(), 0) << "a float32 copy of a packed weight was kept";
  EXPECT_TRUE(d.mel_head_packed.defined());
  EXPECT_EQ(d.mel_head->weight.numel(), 0);
  EXPECT_FALSE(layer.c_fc_packed.defined());
  // The mismatched weight leaves the module's ordinary tensor at its full [out, in] size.
  EXPECT_EQ(layer.c_fc->weight.sizes(), at::IntArrayRef({4096, 1024}));
  // Layer 3 has no weight in the archive and must not pick up its neighbour's packed one.
  EXPECT_FALSE(d.gpt[3]->as<GPT2LayerImpl>()->c_attn_packed.defined());
  const GPT2LayerImpl& q4_layer = *d.gpt[5]->as<GPT2LayerImpl>();
  ASSERT_TRUE(q4_layer.c_proj_mlp_packed.defined());
  EXPECT_EQ(q4_layer.c_proj_mlp_packed.type, WeightType::kQ4);
  EXPECT_EQ(q4_layer.c_proj_mlp->weight.numel(), 0);
}

TEST(PackedWeightLoading, OnlyTheLayerWeightsAndTheCodeHeadArePackable) {
  for (const char* name : {"gpt.gpt.h.0.attn.c_attn.weight", "gpt.gpt.h.29.attn.c_proj.weight",
                           "gpt.gpt.h.7.mlp.c_fc.weight", "gpt.gpt.h.7.mlp.c_proj.weight",
                           "gpt.mel_head.weight"}) {
    EXPECT_TRUE(is_packable_checkpoint_name(name)) << name;
  }
  // Being two-dimensional is not enough: the text head and the mel embedding are turned down along
  // with the bias and the norm.
  for (const char* name : {"gpt.gpt.h.0.attn.c_attn.bias", "gpt.text_head.weight",
                           "gpt.mel_embedding.weight", "gpt.gpt.h.0.ln_1.weight", "mel_stats"}) {
    EXPECT_FALSE(is_packable_checkpoint_name(name)) << name;
  }
}

}  // namespace
