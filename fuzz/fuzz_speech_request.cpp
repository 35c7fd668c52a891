// A speech request body: either a request within every limit, or a 400
// naming what is wrong, in an error body that is valid JSON; nothing else
// (no other exception, no crash).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "server/api_error.h"
#include "server/speech_request.h"

using kelm_fuzz::require;

namespace {

const SpeechLimits& limits() {
  static const SpeechLimits fixed = [] {
    SpeechLimits l;
    l.max_input_chars = 64;
    l.default_language = "en";
    l.languages = {"en", "de", "zh-cn"};
    return l;
  }();
  return fixed;
}

void check_request(const SpeechRequest& r) {
  require(r.input_chars >= 1 && r.input_chars <= limits().max_input_chars, "input within the limit");
  require(count_utf8_code_points(r.input) == r.input_chars, "input characters counted");
  require(r.input.find('\0') == std::string::npos, "no NUL in the input");
  require(r.rate >= 0.25f && r.rate <= 4.0f, "speed from 0.25 to 4");
  require(is_known_language(r.language, limits().languages), "a known language");
  require(r.stream || r.stream_format != StreamFormat::SSE, "events always stream");
}

void check_refusal(const ApiError& e) {
  require(e.status == 400, "a bad body is a 400");
  const nlohmann::json body = nlohmann::json::parse(e.to_json());
  require(body["error"]["message"].is_string(), "the error names its reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    check_request(parse_speech_request(body, limits()));
  } catch (const ApiError& e) {
    check_refusal(e);
  }
  return 0;
}
