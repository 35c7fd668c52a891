/*
 * Keeps the output formats in a static table and searches it in order by exact name or by file
 * ending. The returned pointers refer to that table, so they stay valid while the program runs and
 * must not be freed.
 */
#include "audio_codec/formats.h"

#include <strings.h>

const std::vector<AudioFormatInfo>& audio_formats() {
  static const std::vector<AudioFormatInfo> formats = {
      {"mp3", "audio/mpeg", {".mp3"}, "libmp3lame", "mp3", 64000},
      {"opus", "audio/ogg", {".opus", ".ogg"}, "libopus", "ogg", 32000},
      {"aac", "audio/aac", {".aac"}, "aac", "adts", 64000},
      {"flac", "audio/flac", {".flac"}, "flac", "flac", 0},
      {"wav", "audio/wav", {".wav"}, nullptr, nullptr, 0},
      {"pcm", "audio/pcm", {".pcm", ".raw"}, nullptr, nullptr, 0},
  };
  return formats;
}

const AudioFormatInfo* find_audio_format(const std::string& name) {
  for (const AudioFormatInfo& format : audio_formats())
    if (name == format.name) return &format;
  return nullptr;
}

const AudioFormatInfo* audio_format_for_path(const std::string& path) {
  for (const AudioFormatInfo& format : audio_formats()) {
    for (const char* extension : format.extensions) {
      const size_t length = std::char_traits<char>::length(extension);
      // The path must be longer than the ending, so a bare ".mp3" matches nothing, while "a.MP3"
      // does.
      if (path.size() > length &&
          strcasecmp(path.c_str() + path.size() - length, extension) == 0)
        return &format;
    }
  }
  return nullptr;
}
