/*
 * Velunor Kelm v2, audio formats: encoders that turn speech into mp3, opus (in
 * Ogg), aac (ADTS), flac, wav or raw 16-bit PCM while it is produced, and the
 * names, media types and file extensions of these formats. Needs no loaded
 * model. (Voices from recordings in any of these formats and more are made
 * with kelm_voice_from_audio() of kelm_engine.h.)
 *
 * An encoder writes the bytes of each chunk to its callback before
 * kelm_encoder_write() returns, and the bytes written so far are always a
 * stream that decoders read: a WAV says its length is unknown, FLAC's header
 * carries no total. One encoder is used by one thread at a time; different
 * encoders may run on different threads.
 *
 * Errors: functions return -1 or NULL and kelm_get_last_error() (kelm.h) says
 * why. No C++ exception ever leaves the library.
 */
#ifndef VELUNOR_KELM_AUDIO_H
#define VELUNOR_KELM_AUDIO_H

#include <stddef.h>

#include "kelm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of formats (six). */
KELM_API int kelm_audio_format_count(void);

/* The index-th format's name: "mp3", "opus", "aac", "flac", "wav", "pcm"; NULL
 * outside. The text is static. */
KELM_API const char* kelm_audio_format_name(int index);

/* The media type of a format ("audio/mpeg" for "mp3"), or NULL when unknown. */
KELM_API const char* kelm_audio_format_content_type(const char* format);

/* The format a file name's extension asks for (.mp3 .opus .ogg .aac .flac
 * .wav .pcm .raw, any case), or NULL. */
KELM_API const char* kelm_audio_format_for_path(const char* path);

/* Receives encoded bytes, valid only during the call. Return 0 when they were
 * taken, nonzero when they could not be (the encoder then fails). */
typedef int (*KelmByteSink)(const void* bytes, size_t size, void* user_data);

typedef struct KelmEncoder KelmEncoder;

/* Starts a stream of `format` for mono audio at `sample_rate` Hz (the
 * model's 24000). Container headers may reach the sink already here. */
KELM_API KelmEncoder* kelm_encoder_open(const char* format, int sample_rate, KelmByteSink sink,
                                        void* user_data);

/* Encodes `count` float samples (clipped to [-1, 1]). 0 or -1. */
KELM_API int kelm_encoder_write(KelmEncoder* encoder, const float* samples, int count);

/* Ends the stream: the codec's last frames and the container's end. 0 or -1.
 * An encoder freed without it leaves a stream that ends at its last chunk. */
KELM_API int kelm_encoder_finish(KelmEncoder* encoder);

/* Releases an encoder. NULL is allowed. */
KELM_API void kelm_encoder_free(KelmEncoder* encoder);

#ifdef __cplusplus
}
#endif

#endif /* VELUNOR_KELM_AUDIO_H */
