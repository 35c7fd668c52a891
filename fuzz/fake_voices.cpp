// The library's voice, cancel and encoder functions as the server's request
// handling needs them while fuzzed without a model: a "WAV" is any file that
// starts with RIFF, a voice is a small record of its reference length, the
// formats are the library's own table, and an encoder hands on two bytes per
// sample; the page is a stand-in.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio_codec/formats.h"
#include "kelm_audio.h"
#include "kelm_engine.h"
#include "server/speech_page.h"

// The page's bytes do not matter to the request handling.
const char* const SPEECH_PAGE = "<!doctype html><title>kelm</title>";

struct KelmVoice {
  double reference_seconds;
};

struct KelmCancel {
  std::atomic<bool> set{false};
};

struct KelmEncoder {
  KelmByteSink sink;
  void* user_data;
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

KelmVoice* kelm_voice_from_audio(const char* path) { return kelm_voice_from_wav(path); }

KelmCancel* kelm_cancel_new(void) { return new KelmCancel; }
void kelm_cancel_set(KelmCancel* cancel) { cancel->set = true; }
int kelm_cancel_is_set(const KelmCancel* cancel) { return cancel->set ? 1 : 0; }
void kelm_cancel_free(KelmCancel* cancel) { delete cancel; }

int kelm_batch_rows(void) { return 0; }

int kelm_audio_format_count(void) { return static_cast<int>(audio_formats().size()); }

const char* kelm_audio_format_name(int index) {
  if (index < 0 || index >= kelm_audio_format_count()) return nullptr;
  return audio_formats()[static_cast<size_t>(index)].name;
}

const char* kelm_audio_format_content_type(const char* format) {
  const AudioFormatInfo* info = format ? find_audio_format(format) : nullptr;
  return info ? info->content_type : nullptr;
}

KelmEncoder* kelm_encoder_open(const char* format, int, KelmByteSink sink, void* user_data) {
  if (!kelm_audio_format_content_type(format)) {
    last_error = std::string("Unknown audio format: ") + (format ? format : "(null)");
    return nullptr;
  }
  return new KelmEncoder{sink, user_data};
}

int kelm_encoder_write(KelmEncoder* encoder, const float*, int count) {
  const std::string bytes(2 * static_cast<size_t>(count), '\0');
  return encoder->sink(bytes.data(), bytes.size(), encoder->user_data) == 0 ? 0 : -1;
}

int kelm_encoder_finish(KelmEncoder*) { return 0; }

void kelm_encoder_free(KelmEncoder* encoder) { delete encoder; }

}  // extern "C"
