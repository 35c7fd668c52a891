// Diagnostic lines of the library. Every module writes its lines through
// log_line: they go to standard error, or to the sink a host installed.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace kelm_log {

enum Level { INFO = 0, WARNING = 1, ERROR = 2 };

// Receives one line (no trailing newline) and the host's user data.
using SinkFunction = void (*)(int level, const char* line, void* user_data);

struct Sink {
  SinkFunction function = nullptr;
  void* user_data = nullptr;
};

inline std::mutex g_sink_mutex;
inline Sink g_sink;

inline void set_sink(Sink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
}

inline Sink current_sink() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return g_sink;
}

// Errors and warnings are told by the markers their lines carry.
inline Level level_of(const char* line) {
  if (std::strstr(line, "ERROR")) return ERROR;
  if (std::strstr(line, "WARN")) return WARNING;
  return INFO;
}

}  // namespace kelm_log

// Formats one diagnostic line (a trailing newline is optional) and delivers it.
// Lines longer than the buffer are cut.
inline void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void log_line(const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const size_t length = std::strlen(line);
  if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
  const kelm_log::Sink sink = kelm_log::current_sink();
  if (sink.function) {
    sink.function(kelm_log::level_of(line), line, sink.user_data);
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}
