/*
 * Turns latent rows into audio chunk by chunk. append stores each row and advances the count of
 * frames that later rows cannot change; chunk_complete compares that count with the next chunk
 * plus its right context. take_chunk may be called once that holds, and finish vocodes the rest up
 * to the full stretched length.
 */
#include "hifigan/streaming_vocoder.h"

#include <algorithm>

namespace {

int64_t sane_chunk(int64_t frames) { return std::clamp<int64_t>(frames, 1, LONGEST_CHUNK_FRAMES); }

}  // namespace

StreamingVocoder::StreamingVocoder(HifiDecoderImpl& decoder, at::Tensor speaker_embedding,
                                   double frames_per_latent, int64_t first_chunk_frames)
    : decoder_(decoder),
      speaker_(std::move(speaker_embedding)),
      ratio_(frames_per_latent),
      chunk_frames_(sane_chunk(first_chunk_frames)) {}

at::Tensor StreamingVocoder::vocode(int64_t begin, int64_t end, int64_t total) {
  const at::Tensor latents = at::cat(rows_, 0);
  // Chunk [100, 120) of 200 known frames runs on [87, 133), and samples 3328 to 8448 of that pass
  // are kept.
  const int64_t from = std::max<int64_t>(begin - HIFI_LEFT_REACH_FRAMES, 0);
  const int64_t to = std::min(end + HIFI_RIGHT_REACH_FRAMES, total);
  const at::Tensor x = stretch_frames(latents, ratio_, from, to);
  last_pass_frames_ = x.size(2);
  // The next pass comes soon: its memory stays in place (within the bound).
  const at::Tensor y = decoder_.generate(x, speaker_, HeapAfterPass::kKeep);
  return y.flatten().slice(0, (begin - from) * HIFI_SAMPLES_PER_FRAME,
                           (end - from) * HIFI_SAMPLES_PER_FRAME);
}

void StreamingVocoder::set_chunk_frames(int64_t frames) { chunk_frames_ = sane_chunk(frames); }

// With ratio 4, two rows make 6 of their 8 frames final; the other two would still blend with a
// third row.
void StreamingVocoder::append(const at::Tensor& frame) {
  rows_.push_back(frame.reshape({1, -1}));
  const int64_t rows = static_cast<int64_t>(rows_.size());
  while (stretch_source_row(final_frames_, ratio_) <= rows - 1) ++final_frames_;
}

bool StreamingVocoder::chunk_complete() const {
  return emitted_frames_ + chunk_frames_ + HIFI_RIGHT_REACH_FRAMES <= final_frames_;
}

at::Tensor StreamingVocoder::take_chunk() {
  const int64_t begin = emitted_frames_;
  emitted_frames_ += chunk_frames_;
  // Frames up to final_frames_ exist whatever follows, so they bound the context.
  return vocode(begin, emitted_frames_, final_frames_);
}

at::Tensor StreamingVocoder::finish() {
  const int64_t total = stretched_length(static_cast<int64_t>(rows_.size()), ratio_);
  std::vector<at::Tensor> pieces;
  while (emitted_frames_ < total) {
    // Nothing more is awaited, so pieces take the longest length: 500 remaining frames go as 230,
    // 230 and 40.
    const int64_t end = std::min(emitted_frames_ + LONGEST_CHUNK_FRAMES, total);
    pieces.push_back(vocode(emitted_frames_, end, total));
    emitted_frames_ = end;
  }
  trim_c_heap();
  // at::cat rejects an empty list, which arises when no frames remain.
  return pieces.empty() ? at::zeros({0}) : at::cat(pieces, 0);
}
