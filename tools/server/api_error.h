// An error answered in the OpenAI shape:
// {"error": {"message": ..., "type": ..., "param": ..., "code": ...}}.
#pragma once

#include <stdexcept>
#include <string>

struct ApiError : std::runtime_error {
  ApiError(int status, std::string message, std::string param = "", std::string code = "");

  int status;
  std::string param;  // the request field at fault, empty for none
  std::string code;   // a short machine-readable reason, empty for none
  // The message is the library's account of a failure, which the request's
  // log line carries (the server prints none of the library's error lines).
  bool from_library = false;

  // The error type OpenAI clients expect for the status.
  std::string type() const;
  std::string to_json() const;
};

// An error whose message is the library's reason for a failure.
ApiError library_failure(int status, std::string message, std::string param, std::string code);

// The standard reason phrase's worth of text for statuses the server answers
// without a more specific message (unknown route, body refused by the HTTP layer).
ApiError error_for_status(int status);
