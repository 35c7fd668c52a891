/*
 * Velunor Kelm v2, the synthesis engine: reusable voices, per-request options
 * (language, budget, speaking rate, seed), long texts, streamed speech, the
 * loaded model's facts and a log sink. Beside kelm.h, which it needs:
 * kelm_load() loads the model these functions use.
 *
 * Thread safety:
 *   - kelm_load() and kelm_unload() must never run concurrently with any other
 *     call of this library, and voices made before kelm_unload() fail with the
 *     next model unless it is the same archive.
 *   - Once loaded, every kelm_speak*() and kelm_voice_*() function may run on
 *     several threads at once. A voice may be shared by threads that speak with
 *     it; kelm_voice_free() must not overlap any use of that voice.
 *   - A request with a seed draws from its own generator: two threads with
 *     seeds each get exactly what they would get alone. Without a seed the
 *     process-wide default generator is used, as by kelm_tts().
 *   - kelm_set_log_sink() may be called at any time; the previous sink may
 *     still receive lines that other threads were emitting at that moment.
 *
 * Errors: as in kelm.h, functions return -1 or NULL and the calling thread's
 * kelm_get_last_error() says why. No C++ exception ever leaves the library.
 */
#ifndef VELUNOR_KELM_ENGINE_H
#define VELUNOR_KELM_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "kelm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- voices ---------------------------------------------------------------- */

/* What synthesis needs of a reference recording, computed once. */
typedef struct KelmVoice KelmVoice;

/* Computes a voice from a 16-bit PCM WAV file with the stages kelm_tts() uses,
 * so speaking with it gives the samples kelm_tts() gives with that file.
 * Warns (through the log) about a reference shorter than 2 s or nearly silent.
 * NULL on failure, e.g. "Failed to read ref.wav: not 16-bit PCM (24-bit)". */
KELM_API KelmVoice* kelm_voice_from_wav(const char* wav_path);

/* Computes a voice from a recording in any common format: WAV of 16, 24 or
 * 32-bit integers or floats (also WAVE_FORMAT_EXTENSIBLE), FLAC, MP3,
 * Ogg/Opus, M4A/AAC and whatever else FFmpeg's libraries read; mono or not
 * (channels are averaged), any rate. A 16-bit PCM WAV gives exactly the voice
 * of kelm_voice_from_wav(). NULL on failure, e.g. "Failed to read x.mp3: ...". */
KELM_API KelmVoice* kelm_voice_from_audio(const char* path);

/* Saves the voice to a voice file (a few hundred kilobytes). 0 or -1. */
KELM_API int kelm_voice_save(const KelmVoice* voice, const char* path);

/* Loads a voice file saved with the loaded model's archive; a truncated or
 * foreign file, wrong shapes, non-finite values or a voice of another model
 * fail with their reason. NULL on failure. */
KELM_API KelmVoice* kelm_voice_load(const char* path);

/* Duration in seconds of the voice's reference recording (0 for NULL). */
KELM_API double kelm_voice_reference_seconds(const KelmVoice* voice);

/* Releases a voice. NULL is allowed. */
KELM_API void kelm_voice_free(KelmVoice* voice);

/* ---- requests -------------------------------------------------------------- */

/* A cancel handle: give it to requests in KelmSpeakOptions.cancel and set it
 * from any thread. A request checks it before each decoder step (about one
 * code's time), before each piece of text and while it waits for a place in
 * the batch: it then stops within one step and frees what it holds. One handle
 * may serve several requests; it stays set. */
typedef struct KelmCancel KelmCancel;

/* A new handle, not set; NULL when out of memory. */
KELM_API KelmCancel* kelm_cancel_new(void);

/* Sets the handle (any thread, any time; NULL is allowed). */
KELM_API void kelm_cancel_set(KelmCancel* cancel);

/* 1 when the handle is set, 0 when not or for NULL. */
KELM_API int kelm_cancel_is_set(const KelmCancel* cancel);

/* Releases a handle; no request that uses it may still run. NULL is allowed. */
KELM_API void kelm_cancel_free(KelmCancel* cancel);

/* Called before each piece of a request's text is spoken, on the thread that
 * called kelm_speak*(): `index` pieces (0 .. piece_count - 1) are done, and
 * the text has `piece_count` pieces (1 for a short text). */
typedef void (*KelmPieceCallback)(int index, int piece_count, void* user_data);

/* Options of one request. Always start from kelm_speak_options_init(): fields
 * may be added at the end in later versions, and struct_size tells the library
 * which ones the caller knows. */
typedef struct KelmSpeakOptions {
  size_t struct_size;   /* the bytes of this struct the caller knows (the fields beyond
                           take their defaults), set by kelm_speak_options_init() */
  const char* language; /* a language of the model (kelm_model_language()); default "en" */
  float speed;          /* code budget factor as in kelm_tts(): at most 602 / speed codes
                           per piece of text; default 1 */
  float rate;           /* speaking rate, 0.25 to 4: 2 speaks twice as fast; default 1 */
  int has_seed;         /* nonzero: draw from a generator seeded with `seed` */
  uint64_t seed;
  KelmCancel* cancel;   /* NULL (default): not cancellable; else stops when set: kelm_speak()
                           returns NULL with the error "Cancelled", kelm_speak_to_file() and
                           kelm_speak_stream() return KELM_CANCELLED */
  KelmPieceCallback on_piece; /* NULL (default), or told of each piece before it is spoken,
                                 e.g. for a progress display */
  void* on_piece_data;        /* handed to on_piece */
} KelmSpeakOptions;

/* Fills the defaults of the first `struct_size` bytes (the fields the caller
 * knows) and sets struct_size to that size; writes nothing beyond them. */
KELM_API void kelm_speak_options_init_size(KelmSpeakOptions* options, size_t struct_size);

/* Fills the defaults. The macro passes the size of the struct this header
 * declares; the function of the same name, which programs built with earlier
 * headers call, fills the fields up to `cancel` only. */
KELM_API void kelm_speak_options_init(KelmSpeakOptions* options);
#define kelm_speak_options_init(options) \
  kelm_speak_options_init_size((options), sizeof *(options))

/* Speaks `text` (UTF-8; long texts are split at sentence ends and spoken piece
 * by piece) with `voice`. `options` may be NULL for the defaults. Returns
 * *out_num_samples floats at 24000 Hz from malloc (release with free()), or
 * NULL on failure. */
KELM_API float* kelm_speak(const char* text, const KelmVoice* voice,
                           const KelmSpeakOptions* options, int* out_num_samples);

/* Like kelm_speak(), into a 16-bit PCM mono 24000 Hz WAV file. 0, -1, or
 * KELM_CANCELLED when its cancel handle stopped it (no file is written). */
KELM_API int kelm_speak_to_file(const char* text, const KelmVoice* voice,
                                const KelmSpeakOptions* options, const char* out_wav_path);

/* Receives the next chunk of a streamed request: 24000 Hz float samples, valid
 * only during the call. Return 0 to go on, nonzero to cancel the request. */
typedef int (*KelmChunkCallback)(const float* samples, int num_samples, void* user_data);

/* kelm_speak_stream() returns this when the callback or the cancel handle
 * cancelled the request, kelm_speak_to_file() when the cancel handle did. */
#define KELM_CANCELLED 1

/* Speaks like kelm_speak(), but hands the audio to `callback` in chunks as it
 * is produced (the first after a few tenths of a second). Returns 0 when all
 * was delivered, KELM_CANCELLED when the callback asked to stop (generation
 * stops at once and everything is freed), -1 on failure. A streamed request
 * stretches time by one nominal factor, 4 * 24000 / 22050 / rate, where
 * kelm_speak() uses the two-step stretch of kelm_tts(): the streamed result
 * has the same length within a few samples and sounds the same. Chunks of a
 * request without a seed are cut to keep ahead of playback at the measured
 * speed; a seeded request's are cut the same way in every run (24 generator
 * frames, then each 1.5 times the one before), so that it gives the same
 * samples every time. */
KELM_API int kelm_speak_stream(const char* text, const KelmVoice* voice,
                               const KelmSpeakOptions* options, KelmChunkCallback callback,
                               void* user_data);

/* Prepares the vocoder for streams, for a long-running host (kelm-server does
 * it before it reports ready): times the vocoder passes of the widths a
 * stream's first chunks take, after one pass that lays out the vocoder's
 * weights, so that the first streams plan their chunks from measured speeds
 * instead of a guess. About 1 s at 7 threads and 4 s at 2. Call it after
 * kelm_load() and kelm_set_num_threads(), not while requests run. 0 or -1. */
KELM_API int kelm_prepare_streaming(void);

/* Concurrent requests share their decoder steps: after its prompt pass, each
 * kelm_speak*() request's remaining steps run in one step thread's batches,
 * where each step reads the decoder's weights once for all running requests
 * (up to `rows` of them; more wait for a place). A seeded request gets exactly
 * the samples it gets alone, whatever runs beside it. 1 turns batching off:
 * every request computes its own steps on its own thread. kelm_tts() never
 * batches. Memory: each running request holds its key/value cache, 30 layers
 * x 2 x 1024 floats (240 KiB) per position, about 160 MB for a piece of 602
 * codes; the setting bounds the batch, not the requests (concurrent requests
 * hold their caches whether they run or wait). Default 16; 1 .. 256; may be
 * changed at any time (the next step uses it). 0 or -1. */
KELM_API int kelm_set_max_batch(int rows);

/* The current largest batch. */
KELM_API int kelm_max_batch(void);

/* Requests in the decoder step running now (or the last one), 0 when no
 * request is generating in the batches; for monitoring. */
KELM_API int kelm_batch_rows(void);

/* ---- the loaded model ------------------------------------------------------ */

/* Output sample rate (24000), or -1 when no model is loaded. */
KELM_API int kelm_model_sample_rate(void);

/* Number of language codes of the loaded vocabulary, or -1 when not loaded. */
KELM_API int kelm_model_language_count(void);

/* The index-th language code ("en", "zh-cn", ...; sorted), or NULL. The text
 * stays valid until kelm_unload(). */
KELM_API const char* kelm_model_language(int index);

/* Number of modules (five), or -1 when not loaded. */
KELM_API int kelm_model_module_count(void);

/* The index-th module's name (valid until kelm_unload()) and how many tensors
 * it expects from the archive and found there; expected > filled means missing
 * weights (noise). Any of the three pointers may be NULL. 0 or -1. */
KELM_API int kelm_model_module(int index, const char** name, int* expected, int* filled);

/* Sets how many threads the library computes with (1 .. 1024) for the whole
 * process; without a call, LibTorch's default. Call it before kelm_load() or
 * between requests, not while one runs. While batching is on, the heavy
 * stages of concurrent requests (steps, prompt passes, vocoder passes) run as
 * many at once as teams of this many threads fit on the cores the process may
 * use (its CPU affinity) that other processes leave idle. 0 or -1. */
KELM_API int kelm_set_num_threads(int threads);

/* ---- diagnostics ----------------------------------------------------------- */

#define KELM_LOG_INFO 0
#define KELM_LOG_WARNING 1
#define KELM_LOG_ERROR 2

/* Receives one diagnostic line (no newline) and its level. */
typedef void (*KelmLogSink)(int level, const char* line, void* user_data);

/* Sends every diagnostic line of the library to `sink` instead of standard
 * error; NULL restores standard error. */
KELM_API void kelm_set_log_sink(KelmLogSink sink, void* user_data);

#ifdef __cplusplus
}
#endif

#endif /* VELUNOR_KELM_ENGINE_H */
