#include "hifigan/streaming_vocoder.h"

#include <algorithm>
#include <cmath>

StreamingVocoder::StreamingVocoder(HifiDecoderImpl& decoder, at::Tensor speaker_embedding,
                                   double frames_per_latent, ChunkSchedule schedule)
    : decoder_(decoder),
      speaker_(std::move(speaker_embedding)),
      ratio_(frames_per_latent),
      schedule_(schedule),
      chunk_frames_(static_cast<double>(schedule.first_frames)) {}

at::Tensor StreamingVocoder::vocode(int64_t begin, int64_t end, int64_t total) {
  const at::Tensor latents = at::cat(rows_, 0);
  const int64_t from = std::max<int64_t>(begin - HIFI_WINDOW_CONTEXT_FRAMES, 0);
  const int64_t to = std::min(end + HIFI_WINDOW_CONTEXT_FRAMES, total);
  const at::Tensor y = decoder_.generate(stretch_frames(latents, ratio_, from, to), speaker_);
  return y.flatten().slice(0, (begin - from) * HIFI_SAMPLES_PER_FRAME,
                           (end - from) * HIFI_SAMPLES_PER_FRAME);
}

at::Tensor StreamingVocoder::add(const at::Tensor& frame) {
  rows_.push_back(frame.reshape({1, -1}));
  const int64_t rows = static_cast<int64_t>(rows_.size());
  while (stretch_source_row(final_frames_, ratio_) <= rows - 1) ++final_frames_;

  const int64_t chunk = std::llround(chunk_frames_);
  if (emitted_frames_ + chunk + HIFI_WINDOW_CONTEXT_FRAMES > final_frames_) return at::Tensor();
  const int64_t begin = emitted_frames_;
  emitted_frames_ += chunk;
  chunk_frames_ =
      std::min(chunk_frames_ * schedule_.growth, static_cast<double>(HIFI_WINDOW_FRAMES));
  // Frames up to final_frames_ exist whatever follows, so they bound the context.
  return vocode(begin, emitted_frames_, final_frames_);
}

at::Tensor StreamingVocoder::finish() {
  const int64_t total = stretched_length(static_cast<int64_t>(rows_.size()), ratio_);
  std::vector<at::Tensor> pieces;
  while (emitted_frames_ < total) {
    const int64_t end = std::min(emitted_frames_ + HIFI_WINDOW_FRAMES, total);
    pieces.push_back(vocode(emitted_frames_, end, total));
    emitted_frames_ = end;
  }
  return pieces.empty() ? at::zeros({0}) : at::cat(pieces, 0);
}
