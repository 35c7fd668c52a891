/* A host program in plain C: loads a model, speaks one text, shows how a failed
 * call reports its reason, and unloads.
 *   kelm-c-host ARCHIVE VOCAB REFERENCE.wav TEXT [SPEED] */
#include <stdio.h>
#include <stdlib.h>

#include <kelm.h>

static int fail(const char* what) {
    const char* error = kelm_get_last_error();
    fprintf(stderr, "kelm-c-host: %s: %s\n", what, error ? error : "no error text");
    kelm_unload();
    return 1;
}

int main(int argc, char** argv) {
    const char *archive, *vocab, *reference, *text;
    float speed = 1.0f;
    ManifestData* manifest;
    float* samples;
    int count = 0;

    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: %s ARCHIVE VOCAB REFERENCE.wav TEXT [SPEED]\n", argv[0]);
        return 2;
    }
    archive = argv[1];
    vocab = argv[2];
    reference = argv[3];
    text = argv[4];
    if (argc == 6) speed = strtof(argv[5], NULL);

    manifest = manifest_open(archive);
    if (!manifest) {
        fprintf(stderr, "kelm-c-host: cannot open %s\n", archive);
        return 1;
    }
    printf("archive tensors: %d\n", manifest_count(manifest));
    manifest_close(manifest);

    if (kelm_load(archive, vocab) != 0) return fail("loading failed");

    samples = kelm_tts(text, reference, "en", &count, speed);
    if (!samples) return fail("synthesis failed");
    printf("samples: %d at 24000 Hz\n", count);
    free(samples);

    /* A call without a text fails; the reason is the thread's last-error text. */
    if (kelm_tts(NULL, reference, "en", &count, speed) != NULL) return fail("a bad call succeeded");
    printf("last error: %s\n", kelm_get_last_error());

    kelm_unload();
    return 0;
}
