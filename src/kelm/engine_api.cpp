// The engine's exported functions: voices, requests, model facts, log sink.
#include <ATen/Parallel.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "audio_io/audio_io.h"
#include "diagnostics/log.h"
#include "engine/engine.h"
#include "engine/pipeline_stages.h"
#include "engine/request.h"
#include "engine/streamed_piece.h"
#include "gpt_decoder/compute_turns.h"
#include "gpt_decoder/step_batcher.h"
#include "kelm/errors.h"
#include "kelm/cancel_handle.h"
#include "kelm/voice_handle.h"
#include "kelm_engine.h"
#include "voice/voice_file.h"

namespace {

// The options as programs built before `on_piece` was added know them.
constexpr size_t FIRST_FIELDS_SIZE = offsetof(KelmSpeakOptions, on_piece);

// Runs body for the loaded model; failures become the last error and `failure`.
// Request errors and voice file errors carry their whole text.
template <typename Result, typename Body>
Result with_model(const char* what, Result failure, Body&& body) {
  // Declared before everything else, so its destructor runs last on each way out, after the body
  // has ended and any error has been set.
  const kelm_batch::IdleTeamRelease idle_team;
  KELMModel* model = kelm_current_model();
  if (!model || !model->loaded) {
    set_error("Not loaded");
    return failure;
  }
  // The inner try takes the exceptions whose text is shown as it stands and falls through to
  // `failure`; any other exception leaves it and is left to kelm_guard, which is given `what`.
  return kelm_guard(what, failure, [&]() -> Result {
    try {
      return body(*model);
    } catch (const RequestError& e) {
      // The text goes in as an argument, not as the format: it can hold a caller's path, and a
      // path such as "50%d.wav" would otherwise be read as a conversion.
      set_error("%s", e.text.c_str());
    } catch (const VoiceFileError& e) {
      set_error("%s", e.what());
    } catch (const RequestCancelled&) {
      set_error("Cancelled");
    }
    return failure;
  });
}

// Language codes are taken in any case ("EN" is "en").
std::string lower_case(std::string code) {
  // tolower is undefined for negative values other than EOF, and a plain char can be negative, so
  // each byte goes through unsigned char first.
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

// Turns the C options into the engine's own. A null `given` means the defaults throughout.
SpeakOptions speak_options(const KelmSpeakOptions* given) {
  KelmSpeakOptions o;
  kelm_speak_options_init(&o);
  // Copies only as many bytes as the caller's struct_size says, over the defaults just set. Fields
  // past the end of a shorter, older struct keep what the init call gave them, and a longer struct
  // is cut to the size known here.
  if (given) std::memcpy(&o, given, std::min(given->struct_size, sizeof o));
  SpeakOptions options;
  if (o.language) options.language = lower_case(o.language);
  options.speed = o.speed;
  options.rate = o.rate;
  // The separate has_seed switch lets 0 be a real seed; without the switch options.seed is left as
  // constructed.
  if (o.has_seed) options.seed = o.seed;
  // Only a pointer to the flag is taken, so the cancel handle must outlive the request that uses
  // it.
  if (o.cancel) options.cancel = &o.cancel->flag;
  if (o.on_piece) {
    // Callback and data are captured by value because `o` is a local that is gone by the time a
    // piece is reported.
    options.on_piece = [callback = o.on_piece, data = o.on_piece_data](size_t index,
                                                                       size_t count) {
      callback(static_cast<int>(index), static_cast<int>(count), data);
    };
  }
  return options;
}

// Copies the samples into a malloc'ed buffer that passes to the caller.
float* malloc_copy(const std::vector<float>& samples) {
  // Asks for at least one float: malloc(0) may return null, which the next line would take for
  // lack of memory. Empty output thus still gives a non-null buffer, with a count of 0.
  float* buffer = static_cast<float*>(malloc(std::max<size_t>(samples.size(), 1) * sizeof(float)));
  if (!buffer) throw RequestError{"Out of memory for the output samples"};
  std::copy(samples.begin(), samples.end(), buffer);
  return buffer;
}

// Fails before any work when `path` cannot be written; the file itself is
// written after synthesis, and a probe leaves no new file behind.
void check_writable(const char* path) {
  struct stat existing;
  // Must be asked before the fopen below, which creates a missing file; afterwards there would be
  // no telling a new file from one the user already had.
  const bool existed = stat(path, &existing) == 0;
  // Append mode tests for write access without truncating, so an existing file keeps its content
  // if the synthesis later fails or is cancelled.
  FILE* probe = fopen(path, "ab");
  if (!probe) throw RequestError{std::string("Failed to write: ") + path};
  fclose(probe);
  if (!existed) std::remove(path);
}

}  // namespace

// The returned voice belongs to the caller, who gives it back with kelm_voice_free. The model is
// checked before the arguments, so without one the error is "Not loaded" even for a null path.
extern "C" KELM_API KelmVoice* kelm_voice_from_wav(const char* wav_path) {
  return with_model("Voice failed", static_cast<KelmVoice*>(nullptr), [&](KELMModel& model) {
    if (!wav_path) throw RequestError{"Bad args"};
    return new KelmVoice{voice_from_wav(model, wav_path, ReferenceMessages::DETAILED)};
  });
}

extern "C" KELM_API KelmVoice* kelm_voice_from_audio(const char* path) {
  return with_model("Voice failed", static_cast<KelmVoice*>(nullptr), [&](KELMModel& model) {
    if (!path) throw RequestError{"Bad args"};
    return new KelmVoice{voice_from_audio(model, path)};
  });
}

extern "C" KELM_API int kelm_voice_save(const KelmVoice* voice, const char* path) {
  // Uses kelm_guard rather than with_model, since saving needs nothing from the model: the voice
  // carries its own fingerprint. A voice can therefore be saved when no model is loaded.
  return kelm_guard("Voice save failed", -1, [&] {
    if (!voice || !path) {
      set_error("Bad args");
      return -1;
    }
    try {
      const Voice& v = voice->voice;
      voice_file_write(path, {v.conditioning, v.speaker, v.reference_seconds, v.reference_rate,
                              v.model_fingerprint});
      return 0;
    } catch (const VoiceFileError& e) {
      set_error("%s", e.what());
      return -1;
    }
  });
}

extern "C" KELM_API KelmVoice* kelm_voice_load(const char* path) {
  return with_model("Voice load failed", static_cast<KelmVoice*>(nullptr), [&](KELMModel& model) {
    if (!path) throw RequestError{"Bad args"};
    VoiceFileContents file = voice_file_read(path, model.fingerprint);
    // The file holds five of the voice's members. The last one is null here, and
    // with_prompt_prefix gets the voice together with the loaded model before the handle is made.
    return new KelmVoice{with_prompt_prefix(
        model, Voice{file.conditioning, file.speaker, file.reference_seconds, file.reference_rate,
                     file.model_fingerprint, nullptr})};
  });
}

extern "C" KELM_API double kelm_voice_reference_seconds(const KelmVoice* voice) {
  return voice ? voice->voice.reference_seconds : 0.0;
}

// A null voice is fine, as delete ignores it. A running request reads the voice by reference, so
// it must have returned before the voice is freed.
extern "C" KELM_API void kelm_voice_free(KelmVoice* voice) { delete voice; }

extern "C" KELM_API void kelm_speak_options_init_size(KelmSpeakOptions* options,
                                                      size_t struct_size) {
  // A size too small to hold even struct_size is refused without writing anything, because the
  // struct could not record how much of it is valid.
  if (!options || struct_size < sizeof options->struct_size) return;
  KelmSpeakOptions defaults{};
  // Records the smaller of the two sizes, which is also the number of bytes copied below. A caller
  // with a shorter struct is not written past its end, and one with a longer struct sees how much
  // was really filled.
  defaults.struct_size = std::min(struct_size, sizeof defaults);
  defaults.language = "en";
  defaults.speed = 1.0f;
  defaults.rate = 1.0f;
  std::memcpy(options, &defaults, defaults.struct_size);
}

// The name in parentheses is the function, not the header's macro.
extern "C" KELM_API void(kelm_speak_options_init)(KelmSpeakOptions* options) {
  // Programs that call this function rather than the macro may have the shorter struct that ends
  // before on_piece, so only that part is written.
  kelm_speak_options_init_size(options, FIRST_FIELDS_SIZE);
}

extern "C" KELM_API float* kelm_speak(const char* text, const KelmVoice* voice,
                                      const KelmSpeakOptions* options, int* out_num_samples) {
  // Cleared before any check, so every failure that follows leaves a count of 0 beside the null
  // result.
  if (out_num_samples) *out_num_samples = 0;
  return with_model("Synthesis failed", static_cast<float*>(nullptr), [&](KELMModel& model) {
    if (!text || !voice || !out_num_samples) throw RequestError{"Bad args"};
    const std::vector<float> samples = speak(model, voice->voice, text, speak_options(options));
    // Copied before the count is stored: if the allocation throws, the count is still 0.
    float* buffer = malloc_copy(samples);
    *out_num_samples = static_cast<int>(samples.size());
    return buffer;
  });
}

extern "C" KELM_API int kelm_speak_to_file(const char* text, const KelmVoice* voice,
                                           const KelmSpeakOptions* options,
                                           const char* out_wav_path) {
  return with_model("Synthesis failed", -1, [&](KELMModel& model) {
    if (!text || !voice || !out_wav_path) throw RequestError{"Bad args"};
    // Synthesis is the slow part, so an unwritable path is reported before it starts.
    check_writable(out_wav_path);
    std::vector<float> samples;
    // Cancelling is caught here because with_model would turn it into the general failure value
    // -1, and callers of this function are told KELM_CANCELLED apart from errors.
    try {
      samples = speak(model, voice->voice, text, speak_options(options));
    } catch (const RequestCancelled&) {
      set_error("Cancelled");
      return KELM_CANCELLED;
    }
    AudioBuffer buf;
    // Borrows the vector's memory, so `samples` must stay alive and unchanged until the file is
    // written.
    buf.samples = samples.data();
    buf.num_samples = static_cast<int32_t>(samples.size());
    buf.sample_rate = OUTPUT_RATE;
    buf.channels = 1;
    // With one channel a frame is a single sample, so both counts are equal.
    buf.num_frames = buf.num_samples;
    if (audio_write_wav(out_wav_path, &buf) != 0) {
      throw RequestError{std::string("Failed to write: ") + out_wav_path};
    }
    return 0;
  });
}

extern "C" KELM_API int kelm_speak_stream(const char* text, const KelmVoice* voice,
                                          const KelmSpeakOptions* options,
                                          KelmChunkCallback callback, void* user_data) {
  return with_model("Synthesis failed", -1, [&](KELMModel& model) {
    if (!text || !voice || !callback) throw RequestError{"Bad args"};
    // The C callback returns 0 to go on, which becomes true for the engine. It captures by
    // reference, which holds because the sink is used within this call's scope.
    const ChunkSink sink = [&](const float* samples, size_t count) {
      return callback(samples, static_cast<int>(count), user_data) == 0;
    };
    const StreamEnd end = speak_streamed(model, voice->voice, text, speak_options(options), sink);
    return end == StreamEnd::CANCELLED ? KELM_CANCELLED : 0;
  });
}

extern "C" KELM_API int kelm_model_sample_rate(void) {
  // The rate is a constant, but the query still goes through with_model so that it gives -1 while
  // no model is loaded.
  return with_model("Model query failed", -1, [](KELMModel&) { return OUTPUT_RATE; });
}

extern "C" KELM_API int kelm_model_language_count(void) {
  return with_model("Model query failed", -1,
                    [](KELMModel& model) { return static_cast<int>(model.languages.size()); });
}

// The pointer leads into the model's own list: the caller must not free it, nor use it once the
// model is gone. With 3 languages the valid indexes are 0 to 2, and 3 gives null with the error
// "No language 3".
extern "C" KELM_API const char* kelm_model_language(int index) {
  return with_model("Model query failed", static_cast<const char*>(nullptr),
                    [&](KELMModel& model) -> const char* {
                      if (index < 0 || index >= static_cast<int>(model.languages.size())) {
                        throw RequestError{"No language " + std::to_string(index)};
                      }
                      return model.languages[static_cast<size_t>(index)].c_str();
                    });
}

extern "C" KELM_API int kelm_model_module_count(void) {
  return with_model("Model query failed", -1,
                    [](KELMModel& model) { return static_cast<int>(model.fills.size()); });
}

extern "C" KELM_API int kelm_model_module(int index, const char** name, int* expected,
                                          int* filled) {
  return with_model("Model query failed", -1, [&](KELMModel& model) {
    if (index < 0 || index >= static_cast<int>(model.fills.size())) {
      throw RequestError{"No module " + std::to_string(index)};
    }
    const ModuleFill& fill = model.fills[static_cast<size_t>(index)];
    // Each output is optional and skipped when null. The name is borrowed from the model, like the
    // language codes.
    if (name) *name = fill.module.c_str();
    if (expected) *expected = fill.expected;
    if (filled) *filled = fill.filled;
    return 0;
  });
}

extern "C" KELM_API int kelm_set_num_threads(int threads) {
  constexpr int MAX_THREADS = 1024;
  if (threads < 1 || threads > MAX_THREADS) {
    set_error("Invalid thread count: %d (from 1 to %d)", threads, MAX_THREADS);
    return -1;
  }
  // Needs no loaded model. The guard keeps a C++ exception from LibTorch from crossing into the C
  // caller.
  return kelm_guard("Setting threads failed", -1, [&] {
    at::set_num_threads(threads);
    return 0;
  });
}

extern "C" KELM_API KelmCancel* kelm_cancel_new(void) {
  return kelm_guard("Cancel handle failed", static_cast<KelmCancel*>(nullptr),
                    [] { return new KelmCancel; });
}

// The flag is atomic, so this may be called from another thread while a request runs. None of the
// cancel functions clears it again: a handle once set stays set, and a new request needs a new
// one.
extern "C" KELM_API void kelm_cancel_set(KelmCancel* cancel) {
  if (cancel) cancel->flag.store(true);
}

extern "C" KELM_API int kelm_cancel_is_set(const KelmCancel* cancel) {
  // Groups as (cancel && flag) ? 1 : 0, so a null handle reads as not set.
  return cancel && cancel->flag.load() ? 1 : 0;
}

// Requests hold a pointer to the flag inside this handle, so free it only after those using it
// have returned.
extern "C" KELM_API void kelm_cancel_free(KelmCancel* cancel) { delete cancel; }

extern "C" KELM_API int kelm_prepare_streaming(void) {
  return with_model("Preparing streams failed", -1, [](KELMModel& model) {
    prepare_streaming(model);
    return 0;
  });
}

extern "C" KELM_API int kelm_set_max_batch(int rows) {
  // A value outside the range is refused rather than clamped, and the current setting stays as it
  // was.
  if (rows < 1 || rows > kelm_batch::MAX_BATCH_ROWS_LIMIT) {
    set_error("Invalid batch size: %d (from 1 to %d)", rows, kelm_batch::MAX_BATCH_ROWS_LIMIT);
    return -1;
  }
  kelm_batch::set_max_batch_rows(rows);
  return 0;
}

extern "C" KELM_API int kelm_max_batch(void) { return kelm_batch::max_batch_rows(); }

extern "C" KELM_API int kelm_batch_rows(void) { return kelm_batch::running_batch_rows(); }

extern "C" KELM_API void kelm_set_log_sink(KelmLogSink sink, void* user_data) {
  kelm_log::set_sink({sink, user_data});
}
