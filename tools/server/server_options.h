// The command line of kelm-server, parsed and checked.
#pragma once

#include <optional>
#include <string>

#include "common/command_line.h"
#include "server/connection_server.h"

struct ServerOptions {
  std::string model, vocab;
  std::string voices_dir;  // --voices: reference WAVs and voice files, also where uploads go
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: an ephemeral port, printed once bound
  bool reuse_port = false;  // --reuse-port: several servers share the port
  std::string language = "en";
  int workers = 8;  // requests synthesised at once: the decoder's batch
  int queue = 16;
  std::string api_key_file;
  int threads = 0;  // 0: the library's default
  int max_input_chars = 4096;
  std::optional<double> max_audio_seconds;  // caps each piece's code budget
  ConnectionLimits connections;
  bool verbose = false;
  std::string default_voice;  // --default-voice
  std::string cors_origin;    // --cors-origin: empty, no CORS
};

// Parses argv; throws UsageError naming the option and its range.
CommandAction parse_server_command_line(int argc, char** argv, int cores, ServerOptions& options);

extern const char* const SERVER_USAGE;
