/*
 * Velunor Kelm v2: text to speech in the voice of a reference recording.
 *
 * Usage: kelm_load() once, then any number of kelm_tts() / kelm_tts_to_file()
 * calls, then kelm_unload(). Output is mono 32-bit float speech at 24000 Hz.
 *
 * Thread safety:
 *   - kelm_load() and kelm_unload() must never run concurrently with any other
 *     call of this library.
 *   - Once loaded, kelm_tts() and kelm_tts_to_file() may run on several threads
 *     at once; they share the read-only model.
 *   - kelm_get_last_error() reports the calling thread's own last error.
 *   - The manifest_* functions may run on any thread for distinct handles.
 *
 * Errors: functions return -1 or NULL on failure and record a text that
 * kelm_get_last_error() returns on the same thread. A later success does not
 * clear it. No C++ exception ever leaves the library.
 */
#ifndef VELUNOR_KELM_H
#define VELUNOR_KELM_H

#if defined(KELM_BUILDING_LIBRARY) && defined(__GNUC__)
#define KELM_API __attribute__((visibility("default")))
#else
#define KELM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the weight archive and the tokenizer vocabulary (JSON).
 * Returns 0 on success, -1 on failure (also when a model is already loaded:
 * call kelm_unload() first). */
KELM_API int kelm_load(const char* model_path, const char* vocab_path);

/* Speaks `text` (UTF-8) in language `language` (for example "en") in the voice
 * of the 16-bit PCM WAV file `ref_wav_path`. `speed` > 0 scales the length
 * budget (1.0 is normal). Returns a buffer of *out_num_samples floats at
 * 24000 Hz, allocated with malloc: the caller releases it with free().
 * Returns NULL on failure. */
KELM_API float* kelm_tts(const char* text, const char* ref_wav_path, const char* language,
                int* out_num_samples, float speed);

/* Like kelm_tts(), but writes the speech as a 16-bit PCM mono 24000 Hz WAV file
 * at `out_wav_path`. Returns 0 when the file was written, -1 otherwise. */
KELM_API int kelm_tts_to_file(const char* text, const char* ref_wav_path, const char* language,
                     const char* out_wav_path, float speed);

/* Releases the loaded model. Harmless when nothing is loaded. */
KELM_API void kelm_unload(void);

/* The calling thread's last error text, or NULL when it has had none. The
 * pointer is owned by the library and stays valid until the thread's next
 * error or the end of the thread. */
KELM_API const char* kelm_get_last_error(void);

/* An opened weight archive. */
typedef struct ManifestData ManifestData;

/* Opens a weight archive and reads its manifest. Returns a handle to be
 * released with manifest_close(), or NULL on failure (also for a NULL path). */
KELM_API ManifestData* manifest_open(const char* path);

/* Number of tensor entries in an opened archive, or -1 for a NULL handle. */
KELM_API int manifest_count(ManifestData* handle);

/* Releases a handle from manifest_open(). NULL is allowed. */
KELM_API void manifest_close(ManifestData* handle);

#ifdef __cplusplus
}
#endif

#endif /* VELUNOR_KELM_H */
