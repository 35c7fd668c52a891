// The shared library exports exactly the public C functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Runs nm through a shell and keeps names of type T (global code), W (weak) and i (indirect
// function); data symbols are skipped. If the pipe cannot be opened the set is empty, which the
// test then reports as a mismatch.
std::set<std::string> defined_dynamic_functions(const std::string& library) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only " + library;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe)) {
    char type = 0;
    // The scan width of 1023 leaves room for the terminating zero. The address is skipped and not
    // counted, so a full match returns 2.
    char name[1024];
    // Lines read "<address> <type> <name>".
    if (sscanf(line, "%*s %c %1023s", &type, name) == 2 && (type == 'T' || type == 'W' || type == 'i')) {
      names.insert(name);
    }
  }
  pclose(pipe);
  return names;
}

}  // namespace

// Sets are compared for equality, so a function that is missing fails and so does an extra one
// that leaks out. A new public function has to be added to this list.
TEST(SharedLibrary, ExportsExactlyThePublicFunctions) {
  const std::set<std::string> expected = {
      // kelm.h
      "kelm_load", "kelm_tts", "kelm_tts_to_file", "kelm_unload", "kelm_get_last_error",
      "manifest_open", "manifest_count", "manifest_close",
      // kelm_engine.h
      "kelm_voice_from_wav", "kelm_voice_from_audio", "kelm_voice_save", "kelm_voice_load", "kelm_voice_reference_seconds",
      "kelm_voice_free", "kelm_speak_options_init", "kelm_speak_options_init_size",
      "kelm_speak", "kelm_speak_to_file", "kelm_speak_stream", "kelm_model_sample_rate",
      "kelm_model_language_count",
      "kelm_model_language", "kelm_model_module_count", "kelm_model_module",
      "kelm_set_num_threads", "kelm_set_log_sink", "kelm_cancel_new", "kelm_cancel_set",
      "kelm_cancel_is_set", "kelm_cancel_free", "kelm_set_max_batch", "kelm_max_batch",
      "kelm_batch_rows", "kelm_prepare_streaming",
      // kelm_audio.h
      "kelm_audio_format_count", "kelm_audio_format_name", "kelm_audio_format_content_type",
      "kelm_audio_format_for_path", "kelm_encoder_open", "kelm_encoder_write",
      "kelm_encoder_finish", "kelm_encoder_free"};
  EXPECT_EQ(defined_dynamic_functions(KELM_SHARED_LIB), expected);
}
