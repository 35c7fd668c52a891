// The library's voice functions as the server's request handling needs them
// while fuzzed without a model: a "WAV" is any file that starts with RIFF,
// and a voice is a small record of its reference length.
#include <cstdio>
#include <cstring>
#include <string>

#include "kelm_engine.h"

struct KelmVoice {
  double reference_seconds;
};

namespace {

thread_local std::string last_error;

bool starts_with_riff(const char* path) {
  char head[4] = {};
  FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return got == sizeof head && std::memcmp(head, "RIFF", sizeof head) == 0;
}

}  // namespace

extern "C" {

const char* kelm_get_last_error(void) { return last_error.c_str(); }

KelmVoice* kelm_voice_from_wav(const char* wav_path) {
  if (starts_with_riff(wav_path)) return new KelmVoice{1.5};
  last_error = std::string("Voice failed: ") + wav_path + " is not a RIFF/WAVE file";
  return nullptr;
}

int kelm_voice_save(const KelmVoice*, const char*) { return 0; }

KelmVoice* kelm_voice_load(const char*) {
  last_error = "Voice load failed: no voice files while fuzzing";
  return nullptr;
}

double kelm_voice_reference_seconds(const KelmVoice* voice) { return voice->reference_seconds; }

void kelm_voice_free(KelmVoice* voice) { delete voice; }

}  // extern "C"
