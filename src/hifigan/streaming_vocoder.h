// The vocoder of a streamed request: turns latent frames into audio while
// they are still being generated, chunk by chunk, so that the chunks joined
// equal one generator pass over the whole stretched input.
#pragma once

#include <torch/torch.h>

#include <vector>

#include "hifigan/hifigan.h"

// How chunks are cut: the first holds first_frames generator frames, each next
// one growth times the previous, up to HIFI_WINDOW_FRAMES.
struct ChunkSchedule {
  int64_t first_frames;
  double growth;
};

class StreamingVocoder {
 public:
  // frames_per_latent: the one-step stretch ratio (HIFI_FRAMES_PER_LATENT / rate).
  StreamingVocoder(HifiDecoderImpl& decoder, at::Tensor speaker_embedding, double frames_per_latent,
                   ChunkSchedule schedule);

  // Adds one latent frame [1, 1024]; returns the audio [n] that became final
  // (empty when the next chunk is not complete yet).
  at::Tensor add(const at::Tensor& frame);

  // No more frames: the rest of the audio, [n].
  at::Tensor finish();

 private:
  // Audio of generator frames [begin, end) when `total` frames are known to exist.
  at::Tensor vocode(int64_t begin, int64_t end, int64_t total);

  HifiDecoderImpl& decoder_;
  at::Tensor speaker_;
  double ratio_;
  ChunkSchedule schedule_;
  std::vector<at::Tensor> rows_;
  int64_t final_frames_ = 0;    // generator frames whose input no later row changes
  int64_t emitted_frames_ = 0;  // generator frames already turned into audio
  double chunk_frames_;
};
