// The audio formats speech can be written in: their names, file extensions,
// media types and the FFmpeg codec and container that make the compressed ones.
#pragma once

#include <string>
#include <vector>

struct AudioFormatInfo {
  const char* name;          // as a request names it: "mp3", "opus", ...
  const char* content_type;  // the HTTP media type
  std::vector<const char*> extensions;  // file name endings, with the dot
  const char* encoder;  // FFmpeg encoder name; nullptr for 16-bit PCM and WAV
  const char* muxer;    // FFmpeg container name
  long bit_rate;        // bits per second of the lossy codecs (0: the codec's own)
};

const std::vector<AudioFormatInfo>& audio_formats();

// The format of that name, or nullptr.
const AudioFormatInfo* find_audio_format(const std::string& name);

// The format a file name's extension asks for (case-insensitive), or nullptr.
const AudioFormatInfo* audio_format_for_path(const std::string& path);
