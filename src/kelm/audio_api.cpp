// The exported functions of kelm_audio.h: format facts and encoders.
#include <stdexcept>

#include "audio_codec/encoder.h"
#include "kelm/errors.h"
#include "kelm_audio.h"

// Looks up audio formats by index, name or path, and drives a streaming encoder behind a C
// interface. Opening ties an AudioEncoder to the caller's byte sink; writes and the finish then go
// through encoder_step, which checks the two flags here. A step that throws leaves `failed` set
// and a successful finish sets `finished`; either one makes later steps fail. The caller owns the
// handle until it frees it.
struct KelmEncoder {
  std::unique_ptr<AudioEncoder> encoder;
  bool failed = false;
  bool finished = false;
};

extern "C" KELM_API int kelm_audio_format_count(void) {
  return static_cast<int>(audio_formats().size());
}

extern "C" KELM_API const char* kelm_audio_format_name(int index) {
  if (index < 0 || index >= kelm_audio_format_count()) return nullptr;
  return audio_formats()[static_cast<size_t>(index)].name;
}

extern "C" KELM_API const char* kelm_audio_format_content_type(const char* format) {
  const AudioFormatInfo* info = format ? find_audio_format(format) : nullptr;
  return info ? info->content_type : nullptr;
}

extern "C" KELM_API const char* kelm_audio_format_for_path(const char* path) {
  const AudioFormatInfo* info = path ? audio_format_for_path(path) : nullptr;
  return info ? info->name : nullptr;
}

extern "C" KELM_API KelmEncoder* kelm_encoder_open(const char* format, int sample_rate,
                                                    KelmByteSink sink, void* user_data) {
  return kelm_guard("Encoder failed", static_cast<KelmEncoder*>(nullptr), [&]() -> KelmEncoder* {
    if (!format || !sink || sample_rate <= 0) {
      set_error("Bad args");
      return nullptr;
    }
    const AudioFormatInfo* info = find_audio_format(format);
    if (!info) throw std::invalid_argument(std::string("unknown audio format '") + format + "'");
    auto encoder = std::make_unique<KelmEncoder>();
    // The C sink returns 0 to go on, while the encoder's callback returns true for that, hence the
    // comparison.
    encoder->encoder = make_audio_encoder(*info, sample_rate,
                                          [sink, user_data](const unsigned char* bytes, size_t size) {
                                            return sink(bytes, size, user_data) == 0;
                                          });
    return encoder.release();
  });
}

namespace {

// Runs one step of an encoder; after a failure the stream is broken and every
// later step fails too.
template <typename Step>
int encoder_step(KelmEncoder* encoder, Step&& step) {
  return kelm_guard("Encoder failed", -1, [&] {
    if (!encoder) {
      set_error("Bad args");
      return -1;
    }
    if (encoder->failed) throw std::runtime_error("the stream already failed");
    if (encoder->finished) throw std::runtime_error("the stream has ended");
    // Set before the step and cleared only after it, so an exception that leaves step() skips the
    // clearing and the stream stays failed.
    encoder->failed = true;
    step(*encoder->encoder);
    encoder->failed = false;
    return 0;
  });
}

}  // namespace

extern "C" KELM_API int kelm_encoder_write(KelmEncoder* encoder, const float* samples, int count) {
  // Bad arguments are passed on as a null encoder, so encoder_step reports "Bad args" without
  // touching the flags: the stream stays usable. A count of 0 with null samples is allowed.
  if (count < 0 || (count > 0 && !samples)) encoder = nullptr;
  return encoder_step(encoder, [&](AudioEncoder& e) { e.write(samples, static_cast<size_t>(count)); });
}

extern "C" KELM_API int kelm_encoder_finish(KelmEncoder* encoder) {
  const int status = encoder_step(encoder, [](AudioEncoder& e) { e.finish(); });
  if (status == 0) encoder->finished = true;
  return status;
}

extern "C" KELM_API void kelm_encoder_free(KelmEncoder* encoder) { delete encoder; }
