// The body of POST /v1/audio/speech, parsed and checked field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class StreamFormat { AUDIO, SSE };

struct SpeechRequest {
  std::string input;
  size_t input_chars = 0;  // Unicode code points
  std::string voice;
  std::string format = "mp3";  // a name of kelm_audio_format_name()
  StreamFormat stream_format = StreamFormat::AUDIO;
  float rate = 1.0f;  // the API's `speed`
  std::string language;
  std::optional<uint64_t> seed;
  bool stream = true;
};

struct SpeechLimits {
  size_t max_input_chars = 4096;
  std::string default_language = "en";
  std::vector<std::string> languages;  // the model's language codes
};

// Throws ApiError (400) naming the field at fault.
SpeechRequest parse_speech_request(const std::string& body, const SpeechLimits& limits);

// Number of code points of a well-formed UTF-8 string (no overlong forms,
// surrogates or values above U+10FFFF); nothing when it is not well formed.
std::optional<size_t> count_utf8_code_points(const std::string& text);

// True for the model's codes and the alias "zh" of "zh-cn".
bool is_known_language(const std::string& code, const std::vector<std::string>& languages);
