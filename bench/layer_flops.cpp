/*
 * Counts the floating-point work of the voice stages from layer shapes alone, without running a
 * layer. Small helpers price one convolution, linear layer or attention product, and the three
 * public functions walk a model's modules and add up the results. The convolution helpers take the
 * current length or extent by reference and overwrite it with the output size, so layers that
 * change the size have to be visited in the order data flows through them. Biases, norms and
 * activations are not counted.
 */
#include "layer_flops.h"

#include <torch/torch.h>

#include <stdexcept>

#include "bench_support.h"

namespace kelm_bench {

namespace {

constexpr int64_t ATTENTION_PRODUCTS = 2;  // scores = q k^T, then scores v

// Output length along one axis of a (non-transposed) convolution.
int64_t convolved_length(int64_t in, int64_t kernel, int64_t stride, int64_t padding,
                         int64_t dilation) {
  // The integer division drops a last partial stride. Input 100, kernel 3, stride 2, padding 1,
  // dilation 1 gives (100 + 2 - 2 - 1) / 2 + 1 = 49 + 1 = 50.
  return (in + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

template <size_t D>
int64_t explicit_padding(const torch::nn::detail::ConvNdOptions<D>& options, size_t axis) {
  // The padding option is a variant that can also hold a named mode such as "same". Those carry no
  // numbers to compute a length from, so they are rejected.
  const auto* padding = c10::get_if<torch::ExpandingArray<D>>(&options.padding());
  if (padding == nullptr) throw std::invalid_argument("FLOP count needs explicit convolution padding");
  return (**padding)[axis];
}

// A convolution's FLOPs at the input extent `extent`, which becomes its output extent.
// Every output element takes weight.numel() / out_channels multiply-adds.
template <size_t D, typename Conv>
double conv_flops(const Conv& conv, std::array<int64_t, D>& extent) {
  const auto& o = conv.options;
  int64_t outputs = 1;
  for (size_t axis = 0; axis < D; ++axis) {
    extent[axis] = convolved_length(extent[axis], (*o.kernel_size())[axis], (*o.stride())[axis],
                                    explicit_padding(o, axis), (*o.dilation())[axis]);
    // Only positions are multiplied here, since weight.numel() already contains the output
    // channels. A 128 to 256 channel convolution of kernel 3 has 98,304 weights, so 100 output
    // positions cost 2 * 98,304 * 100 = 19,660,800 FLOPs.
    outputs *= extent[axis];
  }
  return FLOPS_PER_MULTIPLY_ADD * static_cast<double>(conv.weight.numel()) * outputs;
}

// `length` is both input and result: it enters as the input length and leaves as the output
// length, ready for the following layer.
double conv1d_flops(const torch::nn::Conv1dImpl& conv, int64_t& length) {
  std::array<int64_t, 1> extent{length};
  const double flops = conv_flops<1>(conv, extent);
  length = extent[0];
  return flops;
}

// Every input element of a transposed convolution takes weight.numel() / in_channels
// multiply-adds; the output is stride times longer.
double conv_transpose1d_flops(const torch::nn::ConvTranspose1dImpl& conv, int64_t& length) {
  // The cost depends on the input length, so it has to be computed before `length` is overwritten
  // below.
  const double flops = FLOPS_PER_MULTIPLY_ADD * static_cast<double>(conv.weight.numel()) * length;
  const auto& o = conv.options;
  // With length 10, stride 8, kernel 16, padding 4 and dilation 1 this is 72 - 8 + 15 + 1 = 80,
  // eight times the input.
  length = (length - 1) * (*o.stride())[0] - 2 * explicit_padding(o, 0) +
           (*o.dilation())[0] * ((*o.kernel_size())[0] - 1) + 1;
  return flops;
}

double linear_flops(const torch::nn::LinearImpl& linear, int64_t rows) {
  return FLOPS_PER_MULTIPLY_ADD * static_cast<double>(linear.weight.numel()) * rows;
}

// Scores and weighted values of an attention of `queries` over `keys` with
// `width` features summed over the heads.
double attention_flops(int64_t queries, int64_t keys, int64_t width) {
  // The head count drops out because the per-head widths add up to `width`. For 32 queries, 132
  // keys and width 512 the result is 2 * 2 * 32 * 132 * 512 = 8,650,752.
  return FLOPS_PER_MULTIPLY_ADD * ATTENTION_PRODUCTS * static_cast<double>(queries) * keys * width;
}

double resblock_flops(HifiResBlockImpl& block, int64_t length) {
  double flops = 0;
  for (torch::nn::ModuleList* list : {&block.convs1, &block.convs2}) {
    for (size_t i = 0; i < (*list)->size(); ++i) {
      // Every convolution is priced at the block's input length. The helper writes its output
      // length into this throwaway copy, so `length` stays the same for the next one.
      int64_t kept = length;
      flops += conv1d_flops((*list)->at<torch::nn::Conv1dImpl>(i), kept);
    }
  }
  return flops;
}

double attention_block_flops(AttentionBlockImpl& block, int64_t frames) {
  int64_t length = frames;
  double flops = conv1d_flops(*block.qkv, length) + conv1d_flops(*block.proj_out, length);
  // The weight's first dimension is the output channel count, used here as the feature width. Each
  // frame attends to all frames, so this term grows with the square of `frames`.
  return flops + attention_flops(frames, frames, block.proj_out->weight.size(0));
}

double perceiver_flops(PerceiverResamplerImpl& perceiver, int64_t context_rows) {
  const int64_t queries = perceiver.latents.size(0);
  double flops = 0;
  for (size_t i = 0; i < perceiver.layers->size(); ++i) {
    auto& layer = perceiver.layers->at<torch::nn::ModuleListImpl>(i);
    auto& attention = layer.at<PerceiverAttentionImpl>(0);
    // With 32 latents and 100 context rows, for instance, 32 queries attend over 132 keys, and
    // to_kv is priced on all 132 rows.
    const int64_t keys = queries + context_rows;  // the queries attend to themselves too
    flops += linear_flops(*attention.to_q, queries) + linear_flops(*attention.to_kv, keys) +
             linear_flops(*attention.to_out, queries) +
             attention_flops(queries, keys, attention.to_q->weight.size(0));
    auto& feed_forward = layer.at<torch::nn::ModuleListImpl>(1);
    for (size_t j : {size_t{0}, feed_forward.size() - 1}) {  // the middle one is never applied
      flops += linear_flops(feed_forward.at<torch::nn::LinearImpl>(j), queries);
    }
  }
  return flops;
}

double resblock2d_flops(ResBlock2dImpl& block, std::array<int64_t, 2>& extent) {
  // The projection runs on the block's input, so the extent is copied before the main convolutions
  // overwrite it.
  std::array<int64_t, 2> shortcut = extent;
  double flops = conv_flops<2>(*block.conv1, extent) + conv_flops<2>(*block.conv2, extent);
  if (block.has_projection) {
    flops += conv_flops<2>(*block.downsample->ptr(0)->as<torch::nn::Conv2dImpl>(), shortcut);
  }
  for (size_t i = 0; i < block.se->fc->size(); ++i) {
    // These layers are priced for a single row, independent of the block's extent.
    flops += linear_flops(block.se->fc->at<torch::nn::LinearImpl>(i), 1);
  }
  return flops;
}

}  // namespace

double generator_flops(HifiganGeneratorImpl& generator, int64_t frames) {
  int64_t length = frames;
  int64_t speaker_length = 1;
  double flops = conv1d_flops(*generator.conv_pre, length) +
                 conv1d_flops(*generator.cond_layer, speaker_length);
  const size_t stages = generator.ups->size();
  // The residual blocks lie in one flat list, grouped by stage. With 12 blocks and 4 stages each
  // stage owns 3, and stage 2 uses indices 6 to 8.
  const size_t blocks_per_stage = generator.resblocks->size() / stages;
  for (size_t stage = 0; stage < stages; ++stage) {
    flops += conv_transpose1d_flops(generator.ups->at<torch::nn::ConvTranspose1dImpl>(stage), length);
    // The speaker convolutions are priced on an input of one position. The previous call stored
    // its output length here, so the value is reset before each use.
    speaker_length = 1;
    flops += conv1d_flops(generator.conds->at<torch::nn::Conv1dImpl>(stage), speaker_length);
    for (size_t j = 0; j < blocks_per_stage; ++j) {
      flops += resblock_flops(generator.resblocks->at<HifiResBlockImpl>(stage * blocks_per_stage + j), length);
    }
  }
  return flops + conv1d_flops(*generator.conv_post, length);
}

double conditioning_flops(ConditioningEncoderImpl& encoder, PerceiverResamplerImpl& perceiver,
                          int64_t mel_frames) {
  // The length left by the first convolution is what the attention blocks and the perceiver are
  // then priced on.
  int64_t length = mel_frames;
  double flops = conv1d_flops(*encoder.init, length);
  for (size_t i = 0; i < encoder.attn->size(); ++i) {
    flops += attention_block_flops(encoder.attn->at<AttentionBlockImpl>(i), length);
  }
  return flops + perceiver_flops(perceiver, length);
}

double speaker_encoder_flops(SpeakerEncoderImpl& encoder, int64_t mel_bins, int64_t mel_frames) {
  std::array<int64_t, 2> extent{mel_bins, mel_frames};
  double flops = conv_flops<2>(*encoder.conv1, extent);
  for (torch::nn::ModuleList* stage : {&encoder.layer1, &encoder.layer2, &encoder.layer3, &encoder.layer4}) {
    for (size_t i = 0; i < (*stage)->size(); ++i) flops += resblock2d_flops((*stage)->at<ResBlock2dImpl>(i), extent);
  }
  // Only the time axis goes on from here: the attention convolutions are one-dimensional and run
  // over the frames left after the four stages.
  int64_t frames = extent[1];
  auto& attention = *encoder.attention;
  for (size_t index : {size_t{0}, attention.size() - 1}) {  // the convolutions around the norm
    flops += conv1d_flops(attention.at<torch::nn::Conv1dImpl>(index), frames);
  }
  return flops + linear_flops(*encoder.fc, 1);
}

}  // namespace kelm_bench
