/* A streamed request in plain C: loads a model, makes a voice from a reference
 * recording, and writes the speech to standard output as raw 16-bit
 * little-endian mono 24 kHz PCM while it is being generated, e.g.
 *   kelm-c-stream ARCHIVE VOCAB REFERENCE.wav "Text." | aplay -f S16_LE -r 24000 -c 1
 * An optional fifth argument is the code budget factor (speed, default 1).
 * The library's diagnostic lines are routed to standard error with their level. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <kelm.h>
#include <kelm_engine.h>

struct Playback {
    long samples;
    int chunks;
};

static void log_line(int level, const char* line, void* user_data) {
    (void)user_data;
    if (level >= KELM_LOG_WARNING) fprintf(stderr, "%s\n", line);
}

/* Receives each chunk while later ones are still being generated. */
static int play_chunk(const float* samples, int count, void* user_data) {
    struct Playback* playback = (struct Playback*)user_data;
    int i;
    for (i = 0; i < count; ++i) {
        float x = samples[i] > 1.0f ? 1.0f : samples[i] < -1.0f ? -1.0f : samples[i];
        int16_t pcm = (int16_t)(x * 32767.0f);
        unsigned char bytes[2];
        bytes[0] = (unsigned char)(pcm & 0xFF);
        bytes[1] = (unsigned char)((pcm >> 8) & 0xFF);
        if (fwrite(bytes, 1, 2, stdout) != 2) return 1; /* the reader went away: cancel */
    }
    fflush(stdout);
    playback->samples += count;
    playback->chunks += 1;
    return 0;
}

int main(int argc, char** argv) {
    struct Playback playback = {0, 0};
    KelmSpeakOptions options;
    KelmVoice* voice;
    int status;

    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s ARCHIVE VOCAB REFERENCE.wav TEXT [SPEED]\n", argv[0]);
        return 2;
    }
    kelm_set_log_sink(log_line, NULL);
    if (kelm_load(argv[1], argv[2]) != 0) {
        fprintf(stderr, "load failed: %s\n", kelm_get_last_error());
        return 1;
    }
    voice = kelm_voice_from_wav(argv[3]);
    if (!voice) {
        fprintf(stderr, "voice failed: %s\n", kelm_get_last_error());
        kelm_unload();
        return 1;
    }
    kelm_speak_options_init(&options);
    options.language = "en";
    options.rate = 1.0f;
    if (argc == 6) options.speed = strtof(argv[5], NULL);
    options.has_seed = 1;
    options.seed = 42;

    status = kelm_speak_stream(argv[4], voice, &options, play_chunk, &playback);
    if (status < 0) fprintf(stderr, "synthesis failed: %s\n", kelm_get_last_error());
    fprintf(stderr, "%s: %d chunks, %ld samples at %d Hz\n",
            status == KELM_CANCELLED ? "cancelled" : "streamed", playback.chunks, playback.samples,
            kelm_model_sample_rate());
    kelm_voice_free(voice);
    kelm_unload();
    return status < 0 ? 1 : 0;
}
