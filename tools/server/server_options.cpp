/*
 * Turns the server's command line into a ServerOptions. Two local tables map option names to
 * lambdas that write straight into the caller's object; parse_options works through argv with them
 * and collects the remaining words, and the checks that concern the whole line follow. A field
 * whose option is absent keeps the value the caller passed in. Errors leave as UsageError, by
 * which time some fields may already have changed.
 */
#include "server/server_options.h"

#include <algorithm>
#include <map>
#include <vector>

// Ranges and defaults are written out by hand: the ranges repeat the bounds in the table of
// parse_server_command_line, and defaults such as 8080 repeat the initialisers of ServerOptions,
// so change them together.
const char* const SERVER_USAGE =
    "usage: kelm-server -m ARCHIVE --vocab FILE [options]\n"
    "Serves speech over HTTP with the OpenAI speech API (POST /v1/audio/speech).\n"
    "  -m, --model ARCHIVE          weight archive\n"
    "      --vocab FILE             tokenizer vocabulary (JSON)\n"
    "      --voices DIR             register every *.wav and *.kelmvoice in DIR under its name;\n"
    "                               uploaded voices are stored there\n"
    "      --host ADDRESS           address to listen on (default 127.0.0.1)\n"
    "      --port N                 port, 0 to 65535; 0 picks a free one (default 8080)\n"
    "      --reuse-port             share the port with other servers started so (the system\n"
    "                               spreads connections among them); without it a taken port\n"
    "                               is an error\n"
    "  -l, --language CODE          language of requests that name none (default en)\n"
    "      --workers N              requests synthesised at once, 1 to 64 (default 8); their\n"
    "                               decoder steps run as one batch\n"
    "      --queue N                requests waiting for a worker, 0 to 4096 (default 16);\n"
    "                               beyond it requests get 429\n"
    "      --api-key-file FILE      require 'Authorization: Bearer KEY' (KEY: the file's first\n"
    "                               line) on every route but /health\n"
    "      --default-voice NAME     speak with NAME when a request names one of OpenAI's voices\n"
    "                               (alloy, nova, ...) that is not registered\n"
    "      --cors-origin ORIGIN     let browser pages of ORIGIN call the server (CORS headers\n"
    "                               and OPTIONS answers; '*' for any); default: none\n"
    "      --threads N              compute threads, from 1 to 4 x the cores (default: the "
    "library's)\n"
    "      --max-input-chars N      longest input in characters, 1 to 1000000 (default 4096)\n"
    "      --max-audio-seconds S    most audio per piece of text, 0.1 to 600 (default: the\n"
    "                               model's budget, about 28 s)\n"
    "      --max-connections N      connections served at once, 8 to 16384 (default 512);\n"
    "                               more wait, and idle ones are closed to make room\n"
    "      --keep-alive S           close a connection idle for S seconds, 1 to 300 (default 5)\n"
    "      --request-timeout S      a request's line, headers and body must arrive within S\n"
    "                               seconds, 1 to 3600 (default 30; else 408); no byte for\n"
    "                               10 s, or a client reading nothing for 15 s, also ends it\n"
    "  -v, --verbose                also print the library's progress lines\n"
    "      --version                print the version\n"
    "  -h, --help                   this help\n"
    "Options take their value as '--opt VALUE' or '--opt=VALUE'. Exit status: 0 after a clean\n"
    "shutdown (SIGTERM, SIGINT), 1 failure, 2 usage error.\n";

namespace {

constexpr int THREADS_PER_CORE = 4;

}  // namespace

CommandAction parse_server_command_line(int argc, char** argv, int cores, ServerOptions& o) {
  // A core count of 0 or less is taken as 1, so that the range for --threads is never empty: 0
  // cores allow 1 to 4 threads, 8 cores 1 to 32.
  const uint64_t max_threads = THREADS_PER_CORE * std::max(cores, 1);
  // The lambdas hold references to o and max_threads, so the table must not outlive this call. A
  // short and a long spelling are separate entries with the same body and have to be changed
  // together. The name goes on to the number parsers so that an error can say which option it
  // concerns. The casts to int lose nothing within the fixed ranges, whose largest bound is
  // 1000000.
  const std::map<std::string, ValuedOption> valued = {
      {"-m", [&](auto&, auto& v) { o.model = v; }},
      {"--model", [&](auto&, auto& v) { o.model = v; }},
      {"--vocab", [&](auto&, auto& v) { o.vocab = v; }},
      {"--voices", [&](auto&, auto& v) { o.voices_dir = v; }},
      {"--host", [&](auto&, auto& v) { o.host = v; }},
      {"--port", [&](auto& n, auto& v) { o.port = static_cast<int>(parse_whole(n, v, 0, 65535)); }},
      {"-l", [&](auto&, auto& v) { o.language = v; }},
      {"--language", [&](auto&, auto& v) { o.language = v; }},
      {"--workers", [&](auto& n, auto& v) { o.workers = static_cast<int>(parse_whole(n, v, 1, 64)); }},
      {"--queue", [&](auto& n, auto& v) { o.queue = static_cast<int>(parse_whole(n, v, 0, 4096)); }},
      {"--api-key-file", [&](auto&, auto& v) { o.api_key_file = v; }},
      {"--default-voice", [&](auto&, auto& v) { o.default_voice = v; }},
      {"--cors-origin", [&](auto&, auto& v) { o.cors_origin = v; }},
      {"--threads",
       [&](auto& n, auto& v) { o.threads = static_cast<int>(parse_whole(n, v, 1, max_threads)); }},
      {"--max-input-chars",
       [&](auto& n, auto& v) { o.max_input_chars = static_cast<int>(parse_whole(n, v, 1, 1000000)); }},
      {"--max-audio-seconds",
       [&](auto& n, auto& v) { o.max_audio_seconds = parse_number(n, v, 0.1, 600, true, "from 0.1 to 600"); }},
      {"--max-connections",
       [&](auto& n, auto& v) {
         // The limits in the nested connections object change only when their option is given;
         // otherwise the values already there stand.
         o.connections.max_connections = static_cast<size_t>(parse_whole(n, v, 8, 16384));
       }},
      {"--keep-alive",
       [&](auto& n, auto& v) {
         o.connections.keep_alive_seconds = static_cast<int>(parse_whole(n, v, 1, 300));
       }},
      {"--request-timeout",
       [&](auto& n, auto& v) {
         o.connections.request_seconds = static_cast<int>(parse_whole(n, v, 1, 3600));
       }},
  };
  // Flags take no value and can only switch a field on; none of them turns it off again.
  const std::map<std::string, FlagOption> flags = {
      {"--reuse-port", [&] { o.reuse_port = true; }},
      {"-v", [&] { o.verbose = true; }},
      {"--verbose", [&] { o.verbose = true; }},
  };
  std::vector<std::string> words;
  const CommandAction action = parse_options(argc, argv, valued, flags, words);
  // Any action but RUN leaves before the checks below, so it works without -m and --vocab.
  if (action != CommandAction::RUN) return action;
  // The server takes no bare words; the message names the first one.
  if (!words.empty()) throw UsageError("unexpected argument '" + words.front() + "'");
  // Empty covers both an option left out and one given an empty value.
  if (o.model.empty() || o.vocab.empty()) throw UsageError("-m and --vocab are required");
  if (o.host.empty()) throw UsageError("--host takes an address");
  return CommandAction::RUN;
}
