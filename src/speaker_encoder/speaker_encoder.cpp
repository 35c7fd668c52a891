/*
 * Turns a batch of 64-bin mel spectrograms into 512-value embeddings scaled to unit length. The
 * constructor registers the modules and builds four residual stages from STAGES; forward runs them
 * in that order after a convolution on the one-channel input. Channels and frequency rows are then
 * folded into one axis, pooled over time with attention weights, and projected by a linear layer,
 * so the output size does not depend on the number of frames.
 */
#include "speaker_encoder/speaker_encoder.h"

#include <cstdint>
#include <cstdio>
#include <iterator>

#include "diagnostics/log.h"

namespace {

constexpr int MEL_BINS = 64;
constexpr int STEM_CHANNELS = 32;
constexpr int POOLED_CHANNELS = 2048;  // 256 channels x 8 frequency rows
constexpr int ATTENTION_CHANNELS = 128;
constexpr int EMBEDDING_DIM = 512;
constexpr float DEVIATION_FLOOR = 1e-6f;
constexpr double EMBEDDING_NORM_EPS = 1e-12;

// attention[1] is a placeholder that keeps the checkpoint's indices; it is never applied.
constexpr int ATTENTION_IN = 0;
constexpr int ATTENTION_NORM = 2;
constexpr int ATTENTION_OUT = 3;

// Only a stage's first block changes channels or stride; the rest keep the shape.
struct StageLayout {
  const char* name;
  int in_channels;
  int out_channels;
  int blocks;
  int first_stride;
};

// The strides take 64 mel bins to 64, 32, 16 and 8 rows, and 256 x 8 gives POOLED_CHANNELS;
// changing a stride or the last width means changing that constant too. Time shrinks alike: 100
// frames become 50, 25, then 13.
constexpr StageLayout STAGES[] = {
    {"layer1", 32, 32, 3, 1},
    {"layer2", 32, 64, 4, 2},
    {"layer3", 64, 128, 6, 2},
    {"layer4", 128, 256, 3, 2},
};

void fill_stage(torch::nn::ModuleList& stage, const StageLayout& layout) {
  stage->push_back(ResBlock2d(layout.in_channels, layout.out_channels, layout.first_stride));
  for (int i = 1; i < layout.blocks; ++i) stage->push_back(ResBlock2d(layout.out_channels, layout.out_channels, 1));
}

at::Tensor run_stage(torch::nn::ModuleList& stage, at::Tensor x) {
  for (size_t i = 0; i < stage->size(); ++i) x = stage->at<ResBlock2dImpl>(i).forward(x);
  return x;
}

// Attention-weighted mean and standard deviation over time: [B, C, W] -> [B, 2C].
at::Tensor attentive_statistics(torch::nn::ModuleList& attention, const at::Tensor& x) {
  at::Tensor w = torch::tanh(attention->at<torch::nn::Conv1dImpl>(ATTENTION_IN).forward(x));
  w = attention->at<torch::nn::BatchNorm1dImpl>(ATTENTION_NORM).forward(w);
  // Softmax over time makes each channel's weights sum to 1, so the sums below are weighted
  // averages without a further division.
  w = torch::softmax(attention->at<torch::nn::Conv1dImpl>(ATTENTION_OUT).forward(w), 2);
  const at::Tensor mean = (x * w).sum(2);
  // Spread about the weighted mean, floored before the root so a single frame gives sqrt(1e-6).
  const at::Tensor deviation = (w * (x - mean.unsqueeze(2)).pow(2)).sum(2).clamp_min(DEVIATION_FLOOR).sqrt();
  return torch::cat({mean, deviation}, 1);
}

}  // namespace

SpeakerEncoderImpl::SpeakerEncoderImpl() {
  using torch::nn::Conv1d;
  using torch::nn::Conv1dOptions;
  instance_norm = register_module("instance_norm", torch::nn::InstanceNorm1d(MEL_BINS));
  conv1 = register_module("conv1",
                          torch::nn::Conv2d(torch::nn::Conv2dOptions(1, STEM_CHANNELS, 3).stride(1).padding(1)));
  bn1 = register_module("bn1", torch::nn::BatchNorm2d(STEM_CHANNELS));
  torch::nn::ModuleList* stages[] = {&layer1, &layer2, &layer3, &layer4};
  for (size_t i = 0; i < std::size(STAGES); ++i) {
    *stages[i] = register_module(STAGES[i].name, torch::nn::ModuleList());
    // The list is already registered; its holder shares the module, so blocks pushed now belong to
    // the encoder.
    fill_stage(*stages[i], STAGES[i]);
  }
  attention = register_module(
      "attention", torch::nn::ModuleList(Conv1d(Conv1dOptions(POOLED_CHANNELS, ATTENTION_CHANNELS, 1)),
                                         Conv1d(Conv1dOptions(1, 1, 1)), torch::nn::BatchNorm1d(ATTENTION_CHANNELS),
                                         Conv1d(Conv1dOptions(ATTENTION_CHANNELS, POOLED_CHANNELS, 1))));
  fc = register_module("fc", torch::nn::Linear(2 * POOLED_CHANNELS, EMBEDDING_DIM));
}

at::Tensor SpeakerEncoderImpl::forward(at::Tensor x) {
  // Normalises each mel bin over time, then adds the channel axis the 2-D convolutions need: [B,
  // 64, T] becomes [B, 1, 64, T].
  x = instance_norm(x).unsqueeze(1);
  x = torch::relu(bn1(conv1(x)));
  for (torch::nn::ModuleList* stage : {&layer1, &layer2, &layer3, &layer4}) x = run_stage(*stage, x);

  const int32_t batch = x.size(0);
  const int32_t channels = x.size(1);
  const int32_t height = x.size(2);
  const int32_t width = x.size(3);
  log_line("[speaker_encoder] After ResNet: [%d, %d, %d, %d]\n", batch, channels, height, width);
  // Channel-major: row k * height + h holds channel k at frequency row h.
  x = x.reshape({batch, channels * height, width});

  at::Tensor y = fc(attentive_statistics(attention, x));
  namespace F = torch::nn::functional;
  // The epsilon bounds the divisor, so an all-zero vector stays zero instead of becoming NaN.
  y = F::normalize(y, F::NormalizeFuncOptions().p(2).dim(-1).eps(EMBEDDING_NORM_EPS));
  log_line("[speaker_encoder] Output: [%ld, %ld]\n", static_cast<long>(y.size(0)),
           static_cast<long>(y.size(1)));
  return y;
}
