/*
 * Turns the JSON body of a speech request into a checked SpeechRequest, or throws an ApiError with
 * status 400 at the first fault. parse_speech_request checks the raw bytes as UTF-8, parses them,
 * then calls one helper per field; the helpers look values up through field(), so null is treated
 * like an absent field. The UTF-8 check has to come first, because parse_input later uses its own
 * count without testing it. Fields that no helper asks for are ignored.
 */
#include "server/speech_request.h"

#include <strings.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "kelm_audio.h"
#include "server/api_error.h"

namespace {

using nlohmann::json;

constexpr double MIN_RATE = 0.25;
constexpr double MAX_RATE = 4.0;
// The format of a request that names none, as OpenAI's clients expect.
const char* const DEFAULT_FORMAT = "mp3";

ApiError bad_field(const std::string& field, const std::string& message) {
  return ApiError(400, message, field, "invalid_value");
}

// The pointer leads into body and is valid only while that object lives unchanged.
const json* field(const json& body, const char* name) {
  const auto it = body.find(name);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// The fallback stands in only for an absent or null field; an empty string is returned as given.
std::string string_field(const json& body, const char* name, const std::string& fallback) {
  const json* value = field(body, name);
  if (!value) return fallback;
  if (!value->is_string()) throw bad_field(name, std::string("'") + name + "' must be a string");
  return value->get<std::string>();
}

std::string parse_input(const json& body, const SpeechLimits& limits, size_t& chars) {
  const json* value = field(body, "input");
  if (!value) throw ApiError(400, "'input' is required", "input", "missing_field");
  if (!value->is_string()) throw bad_field("input", "'input' must be a string");
  std::string input = value->get<std::string>();
  const size_t count = *count_utf8_code_points(input);  // the whole body was checked
  if (input.find('\0') != std::string::npos)
    throw bad_field("input", "'input' must not contain NUL characters");
  // This also holds for an empty string. Only ASCII white space counts as blank.
  if (input.find_first_not_of(" \t\r\n\f\v") == std::string::npos)
    throw bad_field("input", "'input' is empty");
  // The limit is in code points, not bytes: U+00E9 takes two bytes and counts once.
  if (count > limits.max_input_chars) {
    throw ApiError(400,
                   "'input' has " + std::to_string(count) + " characters; at most " +
                       std::to_string(limits.max_input_chars) + " are allowed",
                   "input", "input_too_long");
  }
  chars = count;
  return input;
}

std::string parse_voice(const json& body) {
  const json* value = field(body, "voice");
  if (!value) throw ApiError(400, "'voice' is required", "voice", "missing_field");
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) {
    const json* id = field(*value, "id");
    if (id && id->is_string()) return id->get<std::string>();
  }
  throw bad_field("voice", "'voice' must be a voice name or {\"id\": name}");
}

std::string supported_formats() {
  std::string names;
  for (int i = 0; i < kelm_audio_format_count(); ++i)
    names += (i ? ", " : "") + std::string(kelm_audio_format_name(i));
  return names;
}

std::string parse_format(const json& body) {
  const std::string format = string_field(body, "response_format", DEFAULT_FORMAT);
  // The library decides which names exist: a null content type marks an unknown one.
  if (kelm_audio_format_content_type(format.c_str())) return format;
  throw ApiError(400,
                 "response_format '" + format + "' is not supported; supported: " +
                     supported_formats(),
                 "response_format", "unsupported_format");
}

StreamFormat parse_stream_format(const json& body) {
  const std::string format = string_field(body, "stream_format", "audio");
  if (format == "audio") return StreamFormat::AUDIO;
  if (format == "sse") return StreamFormat::SSE;
  throw bad_field("stream_format", "stream_format must be 'audio' or 'sse', not '" + format + "'");
}

float parse_rate(const json& body) {
  const json* value = field(body, "speed");
  if (!value) return 1.0f;
  if (!value->is_number()) throw bad_field("speed", "'speed' must be a number");
  const double rate = value->get<double>();
  // Both bounds are allowed. NaN needs the isfinite test, because it would slip past both
  // comparisons.
  if (!std::isfinite(rate) || rate < MIN_RATE || rate > MAX_RATE)
    throw bad_field("speed", "'speed' must be from 0.25 to 4.0");
  return static_cast<float>(rate);
}

std::optional<uint64_t> parse_seed(const json& body) {
  const json* value = field(body, "seed");
  if (!value) return std::nullopt;
  // The parser stores whole numbers from 0 up as unsigned, negative ones as signed, and those with
  // a fraction or beyond 64 bits as floating point; so -1, 1.0 and 18446744073709551616 are
  // refused, not converted.
  if (!value->is_number_unsigned())
    throw bad_field("seed", "'seed' must be a whole number from 0 to 18446744073709551615");
  return value->get<uint64_t>();
}

bool parse_stream(const json& body) {
  const json* value = field(body, "stream");
  if (!value) return true;
  if (!value->is_boolean()) throw bad_field("stream", "'stream' must be true or false");
  return value->get<bool>();
}

std::string parse_language(const json& body, const SpeechLimits& limits) {
  const std::string language = string_field(body, "language", limits.default_language);
  // The default passes the same check as a language from the body, and the spelling is returned
  // unchanged: "EN" stays "EN".
  if (!is_known_language(language, limits.languages)) {
    std::string known;
    for (const std::string& code : limits.languages) known += (known.empty() ? "" : ", ") + code;
    throw bad_field("language", "unknown language '" + language + "' (known: " + known + ")");
  }
  return language;
}

}  // namespace

SpeechRequest parse_speech_request(const std::string& body_text, const SpeechLimits& limits) {
  // An empty body has a count of 0, which is not nullopt, and fails as JSON below.
  if (!count_utf8_code_points(body_text))
    throw ApiError(400, "the body is not valid UTF-8", "", "invalid_json");
  json body;
  try {
    body = json::parse(body_text);
  } catch (const json::exception& e) {  // a syntax error, or a number out of range
    throw ApiError(400, std::string("the body is not valid JSON: ") + e.what(), "", "invalid_json");
  }
  if (!body.is_object()) throw ApiError(400, "the body must be a JSON object", "", "invalid_json");
  // The result is dropped: a model has to be a string if present, but its value has no effect
  // here.
  string_field(body, "model", "");
  SpeechRequest request;
  request.input = parse_input(body, limits, request.input_chars);
  request.voice = parse_voice(body);
  request.format = parse_format(body);
  request.stream_format = parse_stream_format(body);
  request.rate = parse_rate(body);
  request.language = parse_language(body, limits);
  request.seed = parse_seed(body);
  request.stream = parse_stream(body);
  // An absent stream is true, so this catches only an explicit false.
  if (request.stream_format == StreamFormat::SSE && !request.stream)
    throw bad_field("stream", "stream_format 'sse' streams: drop \"stream\": false");
  return request;
}

// Walks the text one sequence at a time: the lead byte gives the length and the top bits, and each
// continuation byte adds six more. For E2 82 AC the code goes 0x2, 0x82, 0x20AC; i moves on by 3
// while the count rises by 1.
std::optional<size_t> count_utf8_code_points(const std::string& text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    uint32_t code;
    if (lead < 0x80) {
      length = 1, code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07u;
    } else {
      return std::nullopt;
    }
    // Must come before the loop, which would otherwise read past the end of a sequence cut short.
    if (i + length > text.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0u) != 0x80u) return std::nullopt;
      code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    // Two-byte forms need no test, as 0xC0 and 0xC1 were refused as leads. E0 80 80 gives code 0
    // and is caught here.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    // The lead byte alone does not settle the upper limit: F4 90 80 80 decodes to 0x110000.
    if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return std::nullopt;
    i += length;
  }
  return count;
}

// The alias works only when the list holds "zh-cn" in exactly that case; an empty list knows no
// language.
bool is_known_language(const std::string& code, const std::vector<std::string>& languages) {
  for (const std::string& known : languages) {
    // In any case: the engine takes "EN" as "en".
    if (strcasecmp(known.c_str(), code.c_str()) == 0 ||
        (strcasecmp(code.c_str(), "zh") == 0 && known == "zh-cn"))
      return true;
  }
  return false;
}
