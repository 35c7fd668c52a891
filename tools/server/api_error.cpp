/*
 * Gives failures one exception type that carries an HTTP status and renders itself as the JSON
 * error body. The category in that body is derived from the status whenever it is rendered, not
 * stored beside it. Two helpers build such errors: one marks the message as the library's, the
 * other supplies fixed texts for a bare status.
 */
#include "server/api_error.h"

#include <nlohmann/json.hpp>

ApiError::ApiError(int status_, std::string message, std::string param_, std::string code_)
    : std::runtime_error(std::move(message)),
      status(status_),
      param(std::move(param_)),
      code(std::move(code_)) {}

// The exact statuses are tested before the range: 503 gives server_error, while 404 matches no
// test and ends as invalid_request_error.
std::string ApiError::type() const {
  if (status == 401) return "authentication_error";
  if (status == 429) return "rate_limit_error";
  if (status >= 500) return "server_error";
  return "invalid_request_error";
}

std::string ApiError::to_json() const {
  // An absent field is kept as an empty string but sent as JSON null, so both keys stay present in
  // the body.
  const auto optional = [](const std::string& s) {
    return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
  };
  nlohmann::json body = {{"error",
                          {{"message", what()},
                           {"type", type()},
                           {"param", optional(param)},
                           {"code", optional(code)}}}};
  // Messages may quote request bytes that are not UTF-8: replace those.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiError library_failure(int status, std::string message, std::string param, std::string code) {
  ApiError error(status, std::move(message), std::move(param), std::move(code));
  error.from_library = true;
  return error;
}

ApiError error_for_status(int status) {
  switch (status) {
    case 400: return ApiError(400, "malformed request", "", "bad_request");
    case 404: return ApiError(404, "no such route", "", "not_found");
    case 408: return ApiError(408, "the request did not arrive in time", "", "request_timeout");
    case 413: return ApiError(413, "request body too large", "", "request_too_large");
    case 414: return ApiError(414, "request line too long", "", "uri_too_long");
    case 431: return ApiError(431, "the request line and headers are too large", "",
                              "headers_too_large");
    case 503: return ApiError(503, "the server is not ready", "", "unavailable");
    // Here param and code keep their empty defaults and are sent as null.
    default: return ApiError(status, "request failed with status " + std::to_string(status));
  }
}
