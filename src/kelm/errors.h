// Per-thread last-error text and the exception barrier of the exported functions.
#pragma once

#include <exception>
#include <string>

// Formats (cut to 2047 characters), stores as the calling thread's last error
// and prints "[kelm] ERROR: <text>".
void set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Turns the exception in flight into a last-error text "<what>: <message>".
void set_error_from_current_exception(const char* what);

// Runs body; any exception becomes a last-error text about `what` and the
// function returns `failure`. Used by every exported function.
template <typename Result, typename Body>
Result kelm_guard(const char* what, Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      set_error_from_current_exception(what);
    } catch (...) {
      // Reporting itself failed (out of memory); the failure result still stands.
    }
    return failure;
  }
}
