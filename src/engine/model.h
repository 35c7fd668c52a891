// The one loaded speech model.
#pragma once

#include <ATen/ATen.h>

#include <string>
#include <vector>

#include "conditioning/conditioning.h"
#include "gpt_decoder/gpt_decoder.h"
#include "hifigan/hifigan.h"
#include "speaker_encoder/speaker_encoder.h"
#include "tokenizer/tokenizer.h"

// How many tensors a module expects from the archive and how many it found.
struct ModuleFill {
  std::string module;
  int expected = 0;
  int filled = 0;
};

struct KELMModel {
  ConditioningEncoder conditioning_encoder{nullptr};
  PerceiverResampler perceiver_resampler{nullptr};
  GPTDecoder gpt_decoder{nullptr};
  SpeakerEncoder speaker_encoder{nullptr};
  HifiDecoder hifi_decoder{nullptr};
  BPETokenizer tokenizer;
  at::Tensor mel_stats;
  std::vector<ModuleFill> fills;
  std::vector<std::string> languages;  // the vocabulary's language tags, sorted
  std::string fingerprint;             // of the weight archive, for voice files
  bool loaded = false;
};

// The loaded model, or null. Set when loading starts; load/unload must not
// overlap any other call.
KELMModel* kelm_current_model();
