/*
 * Turns latent vectors into a waveform in two steps: linear stretches bring the latents to the
 * output frame rate, then the generator upsamples each frame to 256 samples.
 * HifiDecoderImpl::forward does both, while generate takes input that is already stretched, such
 * as stretch_frames returns. Long inputs are cut into overlapping windows, each a separate
 * generator pass. The generator and its residual blocks keep their parameters in torch modules but
 * run the main convolutions through the time-major routines, which read the weights by raw
 * pointer, so lay_out_weights has to come before forward_time_major.
 */
#include "hifigan/hifigan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "diagnostics/log.h"
#include "hifigan/time_major.h"

using namespace kelm_hifi;

namespace {

static_assert(SAMPLES_PER_FRAME == HIFI_SAMPLES_PER_FRAME);

// Long inputs go through the generator in windows, so that its activations
// (hundreds of megabytes for a long sentence) stay bounded.
constexpr int64_t WINDOW_FRAMES = HIFI_WINDOW_FRAMES;
// Frames of context a window also runs on at each side and then drops: more
// than the generator reads (HIFI_LEFT_REACH_FRAMES, HIFI_RIGHT_REACH_FRAMES),
// so the kept samples equal those of one pass over the whole input.
constexpr int64_t WINDOW_CONTEXT_FRAMES = HIFI_WINDOW_CONTEXT_FRAMES;
static_assert(WINDOW_CONTEXT_FRAMES >= HIFI_LEFT_REACH_FRAMES &&
              WINDOW_CONTEXT_FRAMES >= HIFI_RIGHT_REACH_FRAMES);

constexpr int64_t FRAMES_PER_LATENT = 4;
constexpr double LATENT_SAMPLE_RATE = 22050.0;

// Stride-1 convolution padded so that an odd kernel keeps the time length.
torch::nn::Conv1d length_keeping_conv(int in_channels, int out_channels, int kernel_size,
                                      int dilation = 1, bool bias = true) {
  return torch::nn::Conv1d(torch::nn::Conv1dOptions(in_channels, out_channels, kernel_size)
                               .stride(1)
                               .padding((kernel_size - 1) * dilation / 2)
                               .dilation(dilation)
                               .bias(bias));
}

// The taps of a convolution made by length_keeping_conv, with its own bias or `bias`.
ConvTaps length_keeping_taps(torch::nn::Conv1dImpl& conv, const at::Tensor& bias) {
  const auto& o = conv.options;
  const int64_t dilation = (*o.dilation())[0];
  const auto* padding = c10::get_if<torch::ExpandingArray<1>>(&o.padding());
  // ConvTaps carries no stride, padding or groups, so a module that differs in one of them has to
  // be stopped here. get_if gives null when the padding is a named mode and not a number.
  TORCH_CHECK(padding && (**padding)[0] == ((*o.kernel_size())[0] - 1) * dilation / 2 &&
                  (*o.stride())[0] == 1 && o.groups() == 1,
              "not a length-keeping convolution");
  return conv_taps(conv.weight, bias, dilation);
}

ConvTaps length_keeping_taps(torch::nn::Conv1dImpl& conv) {
  return length_keeping_taps(conv, conv.bias);
}

// The time-major upsampling reads two taps per output, the padding half the rate.
constexpr bool upsampling_has_two_taps() {
  for (int stage = 0; stage < NUM_STAGES; ++stage) {
    if (UPSAMPLE_KERNEL_SIZES[stage] != 2 * UPSAMPLE_RATES[stage]) return false;
  }
  return true;
}
static_assert(upsampling_has_two_taps());

// Transposed convolution that multiplies the time length exactly by its stride.
torch::nn::ConvTranspose1d upsampling_conv(int in_channels, int out_channels, int kernel_size,
                                           int rate) {
  // The length becomes (L - 1) * rate - 2 * padding + kernel: for L = 10, rate 8 and kernel 16
  // that is 72 - 8 + 16 = 80.
  return torch::nn::ConvTranspose1d(
      torch::nn::ConvTranspose1dOptions(in_channels, out_channels, kernel_size)
          .stride(rate)
          .padding((kernel_size - rate) / 2));
}

// Linear resampling along time to an explicit number of frames.
at::Tensor stretch_linear(const at::Tensor& x, int64_t frames) {
  namespace F = torch::nn::functional;
  return F::interpolate(x, F::InterpolateFuncOptions()
                               .size(std::vector<int64_t>{frames})
                               .mode(torch::kLinear)
                               .align_corners(false));
}

// Frame count after converting from the latent rate to the output rate (truncated).
int64_t output_rate_frames(int64_t frames) {
  return static_cast<int64_t>(static_cast<double>(frames) * OUTPUT_SAMPLE_RATE /
                              LATENT_SAMPLE_RATE);
}

// One generator pass, then the C heap's free pages as `heap` says.
at::Tensor run_window(HifiganGeneratorImpl& generator, const at::Tensor& x, const at::Tensor& g,
                      HeapAfterPass heap) {
  at::Tensor y = generator.forward(x, g);
  after_vocoder_pass(heap);
  return y;
}

// The generator's output for x [B, 1024, T], window by window when T is long.
at::Tensor generate_in_windows(HifiganGeneratorImpl& generator, const at::Tensor& x,
                               const at::Tensor& g, HeapAfterPass heap) {
  const int64_t frames = x.size(2);
  if (frames <= WINDOW_FRAMES) return run_window(generator, x, g, heap);
  std::vector<at::Tensor> pieces;
  for (int64_t start = 0; start < frames; start += WINDOW_FRAMES) {
    const int64_t end = std::min(start + WINDOW_FRAMES, frames);
    // With 600 frames the second window keeps [256, 512) but runs on [240, 528). At the input's
    // ends the context is cut short, and the generator's own zero padding stands there as it would
    // in a single pass.
    const int64_t from = std::max<int64_t>(start - WINDOW_CONTEXT_FRAMES, 0);
    const int64_t to = std::min(end + WINDOW_CONTEXT_FRAMES, frames);
    const at::Tensor y = run_window(generator, x.slice(2, from, to), g, heap);
    // Offsets count from the window's start: in that example samples 4096 to 69632 are kept. The
    // slices are views, so each window's whole waveform stays in memory until the final cat.
    pieces.push_back(
        y.slice(2, (start - from) * SAMPLES_PER_FRAME, (end - from) * SAMPLES_PER_FRAME));
  }
  return at::cat(pieces, 2);
}

}  // namespace

// Entry i of convs1 takes the i-th dilation and pairs with the undilated entry i of convs2. The
// registered names become part of the parameter paths, such as convs1.0.weight, so stored weights
// depend on them.
HifiResBlockImpl::HifiResBlockImpl(int channels, int kernel_size,
                                   const std::vector<int>& dilations) {
  convs1 = register_module("convs1", torch::nn::ModuleList());
  convs2 = register_module("convs2", torch::nn::ModuleList());
  for (int dilation : dilations) {
    convs1->push_back(length_keeping_conv(channels, channels, kernel_size, dilation));
    convs2->push_back(length_keeping_conv(channels, channels, kernel_size));
  }
}

at::Tensor HifiResBlockImpl::forward_time_major(const at::Tensor& x) {
  // add_convolved_pair adds into y in place, and the generator hands the same x to the stage's
  // other blocks, so the block works on a copy.
  at::Tensor y = x.clone();
  for (size_t i = 0; i < convs1->size(); ++i) {
    add_convolved_pair(y, length_keeping_taps(convs1->at<torch::nn::Conv1dImpl>(i)),
                       length_keeping_taps(convs2->at<torch::nn::Conv1dImpl>(i)));
  }
  return y;
}

// Replaces the weights' storage the first time, which invalidates pointers taken from them
// earlier, and changes nothing once they are laid out. It takes no lock itself: forward holds one
// around the call.
void HifiResBlockImpl::lay_out_weights() {
  for (torch::nn::ModuleListImpl* list : {convs1.get(), convs2.get()}) {
    for (size_t i = 0; i < list->size(); ++i) {
      lay_out_conv_taps(list->at<torch::nn::Conv1dImpl>(i).weight);
    }
  }
}

at::Tensor HifiResBlockImpl::forward(at::Tensor x) {
  TORCH_CHECK(x.dim() == 3, "residual block input must be [B, channels, L]");
  {
    // Only the layout step is serialised; the convolutions below just read the weights and run
    // without the lock.
    const std::lock_guard<std::mutex> lock(layout_mutex_);
    lay_out_weights();
  }
  std::vector<at::Tensor> items;
  for (int64_t b = 0; b < x.size(0); ++b) {
    items.push_back(forward_time_major(x[b].t().contiguous()).t());
  }
  return at::stack(items).contiguous();
}

HifiganGeneratorImpl::HifiganGeneratorImpl() {
  conv_pre = register_module(
      "conv_pre", length_keeping_conv(LATENT_CHANNELS, STAGE_CHANNELS[0], EDGE_KERNEL_SIZE));
  cond_layer = register_module("cond_layer",
                               length_keeping_conv(SPEAKER_CHANNELS, STAGE_CHANNELS[0], 1));
  ups = register_module("ups", torch::nn::ModuleList());
  conds = register_module("conds", torch::nn::ModuleList());
  resblocks = register_module("resblocks", torch::nn::ModuleList());
  for (int stage = 0; stage < NUM_STAGES; ++stage) {
    const int out_channels = STAGE_CHANNELS[stage + 1];
    ups->push_back(upsampling_conv(STAGE_CHANNELS[stage], out_channels,
                                   UPSAMPLE_KERNEL_SIZES[stage], UPSAMPLE_RATES[stage]));
    conds->push_back(length_keeping_conv(SPEAKER_CHANNELS, out_channels, 1));
    // resblocks is one flat list, so block j of a stage sits at 3 * stage + j; forward_time_major
    // relies on this order.
    for (int kernel_size : RESBLOCK_KERNEL_SIZES) {
      resblocks->push_back(HifiResBlock(
          out_channels, kernel_size,
          std::vector<int>(RESBLOCK_DILATIONS.begin(), RESBLOCK_DILATIONS.end())));
    }
  }
  conv_post = register_module(
      "conv_post",
      length_keeping_conv(STAGE_CHANNELS[NUM_STAGES], 1, EDGE_KERNEL_SIZE, 1, /*bias=*/false));
}

void HifiganGeneratorImpl::lay_out_weights() {
  // cond_layer and conds are left out because they run through their own torch forward, not as
  // taps.
  for (torch::nn::Conv1dImpl* conv : {conv_pre.get(), conv_post.get()}) {
    lay_out_conv_taps(conv->weight);
  }
  for (size_t stage = 0; stage < NUM_STAGES; ++stage) {
    lay_out_upsample_taps(ups->at<torch::nn::ConvTranspose1dImpl>(stage).weight);
  }
  for (size_t i = 0; i < resblocks->size(); ++i) resblocks->at<HifiResBlockImpl>(i).lay_out_weights();
}

// g must hold a single speaker, since flatten turns [1, C, 1] into the C values added to a bias.
// The length grows by 8, 8, 2 and 2: 10 frames become 80, 640, 1280 and 2560 rows.
at::Tensor HifiganGeneratorImpl::forward_time_major(const at::Tensor& x, const at::Tensor& g) {
  constexpr size_t blocks_per_stage = RESBLOCK_KERNEL_SIZES.size();
  // The speaker's terms are constant along time: they join the biases.
  const at::Tensor pre_bias = conv_pre->bias + cond_layer->forward(g).flatten();
  // The taps keep only a pointer to the bias values, so pre_bias has to be a named tensor that
  // outlives the call.
  at::Tensor o = conv_time_major(x, length_keeping_taps(*conv_pre, pre_bias), InputActivation::kNone);
  for (size_t stage = 0; stage < NUM_STAGES; ++stage) {
    auto& up = ups->at<torch::nn::ConvTranspose1dImpl>(stage);
    const at::Tensor up_bias = up.bias + conds->at<torch::nn::Conv1dImpl>(stage).forward(g).flatten();
    o = upsample_time_major(o, upsample_taps(up.weight, UPSAMPLE_RATES[stage]), up_bias,
                            InputActivation::kLeaky);
    // The stage's blocks all read the same input; their outputs are averaged.
    at::Tensor sum = resblocks->at<HifiResBlockImpl>(blocks_per_stage * stage).forward_time_major(o);
    // sum is the first block's own output, so adding in place leaves o intact for the others;
    // stage 2 uses blocks 6, 7 and 8.
    for (size_t j = 1; j < blocks_per_stage; ++j) {
      sum.add_(resblocks->at<HifiResBlockImpl>(blocks_per_stage * stage + j).forward_time_major(o));
    }
    o = sum.div_(static_cast<double>(blocks_per_stage));
  }
  return conv_time_major(o, length_keeping_taps(*conv_post), InputActivation::kLeaky).tanh_();
}

at::Tensor HifiganGeneratorImpl::forward(at::Tensor x, at::Tensor g) {
  TORCH_CHECK(x.dim() == 3 && x.size(1) == LATENT_CHANNELS, "generator input must be [B, ",
              LATENT_CHANNELS, ", T]");
  TORCH_CHECK(g.dim() == 3 && g.size(1) == SPEAKER_CHANNELS && g.size(2) == 1 &&
                  (g.size(0) == x.size(0) || g.size(0) == 1),
              "speaker embedding must be [B, ", SPEAKER_CHANNELS, ", 1]");
  {
    const std::lock_guard<std::mutex> lock(layout_mutex_);
    lay_out_weights();
  }
  std::vector<at::Tensor> items;
  for (int64_t b = 0; b < x.size(0); ++b) {
    // A single embedding serves the whole batch; narrow keeps the batch axis, as
    // forward_time_major expects [1, 512, 1].
    const at::Tensor speaker = g.narrow(0, g.size(0) == 1 ? 0 : b, 1);
    items.push_back(forward_time_major(x[b].t().contiguous(), speaker).t());
  }
  return at::stack(items);
}

HifiDecoderImpl::HifiDecoderImpl() {
  waveform_decoder = register_module("waveform_decoder", HifiganGenerator());
}

at::Tensor HifiDecoderImpl::forward(at::Tensor latents, at::Tensor speaker_embedding) {
  // interpolate resamples the last axis, hence the transpose. Ten latents become 40 frames, then
  // 43, which give 43 * 256 = 11008 samples.
  at::Tensor x = latents.transpose(1, 2);
  x = stretch_linear(x, FRAMES_PER_LATENT * x.size(2));
  x = stretch_linear(x, output_rate_frames(x.size(2)));
  log_line("[hifigan] Input to generator: [%ld, %ld, %ld], spk: [%ld, %ld, %ld]\n",
           static_cast<long>(x.size(0)), static_cast<long>(x.size(1)), static_cast<long>(x.size(2)),
           static_cast<long>(speaker_embedding.size(0)),
           static_cast<long>(speaker_embedding.size(1)),
           static_cast<long>(speaker_embedding.size(2)));
  at::Tensor y = generate(x, speaker_embedding);
  log_line("[hifigan] Output waveform: [%ld, %ld, %ld] at 24kHz\n", static_cast<long>(y.size(0)),
           static_cast<long>(y.size(1)), static_cast<long>(y.size(2)));
  return y;
}

at::Tensor HifiDecoderImpl::generate(const at::Tensor& x, const at::Tensor& speaker_embedding,
                                     HeapAfterPass heap) {
  return generate_in_windows(*waveform_decoder, x, speaker_embedding, heap);
}

namespace {

// Clamping at 0 holds the first row for the leading frames and lets a plain cast stand in for
// floor. With ratio 4, frame 0 falls at -0.375 and becomes 0, and frame 5 falls at 0.875.
double stretch_source_position(int64_t frame, double ratio) {
  return std::max((static_cast<double>(frame) + 0.5) / ratio - 0.5, 0.0);
}

}  // namespace

int64_t stretched_length(int64_t latent_rows, double ratio) {
  return static_cast<int64_t>(static_cast<double>(latent_rows) * ratio);
}

// Frame 5 at ratio 4 reads rows 0 and 1, so this gives 1. The result is not limited to existing
// rows, which lets StreamingVocoder::append see that a frame still waits for one.
int64_t stretch_source_row(int64_t frame, double ratio) {
  return static_cast<int64_t>(stretch_source_position(frame, ratio)) + 1;
}

at::Tensor stretch_frames(const at::Tensor& latents, double ratio, int64_t from, int64_t to) {
  const int64_t rows = latents.size(0);
  std::vector<int64_t> lower, upper;
  std::vector<float> weight;
  for (int64_t j = from; j < to; ++j) {
    const double s = stretch_source_position(j, ratio);
    // Past the last row's centre both indices are the last row, so b - a is 0 and the weight has
    // no effect: with 3 rows and ratio 4, frame 11 lies at 2.375 and repeats row 2.
    const int64_t i0 = std::min(static_cast<int64_t>(s), rows - 1);
    lower.push_back(i0);
    upper.push_back(std::min(i0 + 1, rows - 1));
    weight.push_back(static_cast<float>(s - static_cast<double>(i0)));
  }
  // from_blob does not copy, so the vectors must outlive the tensors made from them; the non-const
  // reference keeps a temporary from being passed.
  const auto index = [](std::vector<int64_t>& v) {
    return torch::from_blob(v.data(), {static_cast<int64_t>(v.size())}, at::kLong);
  };
  const at::Tensor w =
      torch::from_blob(weight.data(), {static_cast<int64_t>(weight.size()), 1}, at::kFloat);
  const at::Tensor a = latents.index_select(0, index(lower));
  const at::Tensor b = latents.index_select(0, index(upper));
  return (a + (b - a) * w).t().unsqueeze(0).contiguous();
}
