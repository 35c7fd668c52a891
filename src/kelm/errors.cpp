/*
 * Keeps one last-error text per thread and turns exceptions into such texts. Both setters end in
 * set_error, which replaces the thread's text and logs it; a later success does not clear it.
 */
#include "kelm/errors.h"

#include <c10/util/Exception.h>

#include <cstdarg>
#include <cstdio>

#include "diagnostics/log.h"
#include "kelm.h"

namespace {

constexpr size_t ERROR_BUFFER_SIZE = 2048;

thread_local std::string g_kelm_error;

// LibTorch messages carry a C++ backtrace after the first lines; keep the message.
std::string exception_message(const std::exception& e) {
  if (auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}

}  // namespace

void set_error(const char* format, ...) {
  char buffer[ERROR_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  g_kelm_error = buffer;
  log_line("[kelm] ERROR: %s\n", buffer);
}

void set_error_from_current_exception(const char* what) {
  try {
    // Rethrows to recover the exception's type; with none in flight, a bare throw terminates the
    // process.
    throw;
  } catch (const std::exception& e) {
    set_error("%s: %s", what, exception_message(e).c_str());
  } catch (...) {
    set_error("%s: unknown exception", what);
  }
}

extern "C" KELM_API const char* kelm_get_last_error(void) {
  // The pointer holds only until this thread's next error.
  return g_kelm_error.empty() ? nullptr : g_kelm_error.c_str();
}
