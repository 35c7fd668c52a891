// The vocoder of a streamed request: turns latent frames into audio while
// they are still being generated, chunk by chunk, so that the chunks joined
// equal one generator pass over the whole stretched input.
#pragma once

#include <torch/torch.h>

#include <vector>

#include "hifigan/hifigan.h"

// Frames the vocoder runs on around each chunk and then drops: what the
// generator's samples read on either side, so nothing later changes them.
constexpr int64_t STREAM_CONTEXT_FRAMES = HIFI_LEFT_REACH_FRAMES + HIFI_RIGHT_REACH_FRAMES;
// Longest chunk: with its context it is one generator window.
constexpr int64_t LONGEST_CHUNK_FRAMES = HIFI_WINDOW_FRAMES - STREAM_CONTEXT_FRAMES;

class StreamingVocoder {
 public:
  // frames_per_latent: the one-step stretch ratio (HIFI_FRAMES_PER_LATENT / rate).
  StreamingVocoder(HifiDecoderImpl& decoder, at::Tensor speaker_embedding, double frames_per_latent,
                   int64_t first_chunk_frames);

  // Adds one latent frame [1, 1024].
  void append(const at::Tensor& frame);
  // Whether the frames added make the next chunk complete.
  bool chunk_complete() const;
  // The audio [n] of the complete next chunk, which became final: runs the
  // vocoder pass (the caller chooses where, e.g. in a turn on the cores).
  at::Tensor take_chunk();

  // The length of the chunks from the next one on, 1 .. LONGEST_CHUNK_FRAMES.
  void set_chunk_frames(int64_t frames);

  // No more frames: the rest of the audio, [n].
  at::Tensor finish();

  // Generator frames the last pass ran on, context included.
  int64_t last_pass_frames() const { return last_pass_frames_; }

 private:
  // Audio of generator frames [begin, end) when `total` frames are known to exist.
  at::Tensor vocode(int64_t begin, int64_t end, int64_t total);

  HifiDecoderImpl& decoder_;
  at::Tensor speaker_;
  double ratio_;
  std::vector<at::Tensor> rows_;
  int64_t final_frames_ = 0;    // generator frames whose input no later row changes
  int64_t emitted_frames_ = 0;  // generator frames already turned into audio
  int64_t chunk_frames_;
  int64_t last_pass_frames_ = 0;
};
