// The uncompressed encoders and the one made with FFmpeg's libraries.
#pragma once

#include <memory>

#include "audio_codec/encoder.h"

std::unique_ptr<AudioEncoder> make_pcm_encoder(bool wav, int sample_rate, AudioEncoder::Sink sink);

std::unique_ptr<AudioEncoder> make_ffmpeg_encoder(const AudioFormatInfo& format, int sample_rate,
                                                  AudioEncoder::Sink sink);
