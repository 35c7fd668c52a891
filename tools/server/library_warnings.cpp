/*
 * Gathers the library's warnings per thread: captures nest through outer_, only the innermost
 * receives a line, and each must end on its own thread, in reverse order of construction.
 */
#include "server/library_warnings.h"

#include <cstring>

#include "kelm.h"
#include "kelm_engine.h"

namespace {

thread_local WarningCapture* g_capture = nullptr;
const char* const WARNING_TAG = "WARN: ";

}  // namespace

std::string library_error() {
  const char* e = kelm_get_last_error();
  return e ? e : "unknown error";
}

WarningCapture::WarningCapture() : outer_(g_capture) { g_capture = this; }

WarningCapture::~WarningCapture() { g_capture = outer_; }

void WarningCapture::offer(int level, const char* line) {
  if (!g_capture || level != KELM_LOG_WARNING) return;
  const char* tag = std::strstr(line, WARNING_TAG);
  // A line without the tag is kept whole.
  g_capture->lines_.push_back(tag ? tag + std::strlen(WARNING_TAG) : line);
}
