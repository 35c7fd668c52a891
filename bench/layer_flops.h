// Floating-point operations of the voice stages' products (a multiply-add
// counts as two), for the shapes one pass over the input runs. Each count
// walks the modules and reads every layer's size from its own weight and
// options, so it follows the model rather than a copy of its layer table.
#pragma once

#include <cstdint>

#include "conditioning/conditioning.h"
#include "hifigan/hifigan.h"
#include "speaker_encoder/speaker_encoder.h"

namespace kelm_bench {

// The generator over `frames` input frames in one pass (no window context).
double generator_flops(HifiganGeneratorImpl& generator, int64_t frames);

// The conditioning encoder over `mel_frames` frames and the perceiver over its output.
double conditioning_flops(ConditioningEncoderImpl& encoder, PerceiverResamplerImpl& perceiver,
                          int64_t mel_frames);

// The speaker encoder over a mel of `mel_bins` x `mel_frames`.
double speaker_encoder_flops(SpeakerEncoderImpl& encoder, int64_t mel_bins, int64_t mel_frames);

}  // namespace kelm_bench
