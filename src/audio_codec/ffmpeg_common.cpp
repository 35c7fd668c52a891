/*
 * Turns FFmpeg's negative status codes into exceptions with readable text, and lowers its log
 * level once per process, even when several threads start together.
 */
#include "audio_codec/ffmpeg_common.h"

#include <mutex>
#include <stdexcept>

std::string av_failure(const std::string& what, int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(status, text, sizeof text);
  return what + ": " + text;
}

int check_av(int status, const std::string& what) {
  if (status < 0) throw std::runtime_error(av_failure(what, status));
  return status;
}

void keep_ffmpeg_quiet() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}
