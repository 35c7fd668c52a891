// kelm-server: an HTTP speech service with the OpenAI speech API. Loads the
// model once and serves many clients; uses the library's public C interface only.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include <httplib.h>

#include "common/command_line.h"
#include "common/file_problem.h"
#include "kelm.h"
#include "kelm_engine.h"
#include "server/auth.h"
#include "server/connection_server.h"
#include "server/http_routes.h"
#include "server/library_warnings.h"
#include "server/listen_socket.h"
#include "server/server_options.h"
#include "server/voice_registry.h"
#include "server/worker_pool.h"

namespace {

// The time running requests get to finish; it also limits the wait for the listener after a failed
// load. With CANCEL_LIMIT, a shutdown waits about 15 s at most for requests.
constexpr auto DRAIN_LIMIT = std::chrono::seconds(10);
constexpr auto CANCEL_LIMIT = std::chrono::seconds(5);

struct Failure : std::runtime_error {
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

void say(const std::string& line) { std::fprintf(stderr, "kelm-server: %s\n", line.c_str()); }

void warn(const std::string& line) { say("warning: " + line); }

// The library's warnings are printed, and with --verbose all its lines; its
// errors otherwise are not, since the server says each one itself: in the
// line of the request it failed (and the answer), or in its own message.
void print_library_line(int level, const char* line, void* verbose) {
  // Offered before the filter below, so a capture also receives lines that are not printed.
  WarningCapture::offer(level, line);
  if (level != KELM_LOG_WARNING && !*static_cast<bool*>(verbose)) return;
  std::fprintf(stderr, "%s\n", line);
}

// SIGTERM and SIGINT are blocked on every thread and taken by sigwait().
sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::vector<std::string> model_languages() {
  std::vector<std::string> languages;
  for (int i = 0; i < kelm_model_language_count(); ++i) languages.push_back(kelm_model_language(i));
  return languages;
}

void warn_about_missing_weights() {
  int expected_total = 0, filled_total = 0;
  for (int i = 0; i < kelm_model_module_count(); ++i) {
    int expected = 0, filled = 0;
    // Only the two counts are wanted, so no name is asked for.
    kelm_model_module(i, nullptr, &expected, &filled);
    expected_total += expected;
    filled_total += filled;
  }
  // Only a warning: the server still starts. With 100 expected and 97 filled it reports 3 of 100
  // missing.
  if (filled_total < expected_total) {
    warn("the archive lacks " + std::to_string(expected_total - filled_total) + " of " +
         std::to_string(expected_total) + " weights: the speech will be noise");
  }
}

ServiceSettings load_model(const ServerOptions& o, VoiceRegistry& voices) {
  const auto start = std::chrono::steady_clock::now();
  if (kelm_load(o.model.c_str(), o.vocab.c_str()) != 0) {
    // Looked up only after a failure, to add a plainer reason to the library's message when a file
    // turns out to be unreadable.
    const std::string cause = unreadable_model_file(o.model, o.vocab);
    throw Failure("loading failed: " + library_error() + (cause.empty() ? "" : " (" + cause + ")"));
  }
  warn_about_missing_weights();
  if (kelm_prepare_streaming() != 0) throw Failure("preparing streams failed: " + library_error());
  ServiceSettings settings;
  settings.limits.max_input_chars = static_cast<size_t>(o.max_input_chars);
  settings.limits.default_language = o.language;
  settings.limits.languages = model_languages();
  // The list of languages comes from the model, so the option cannot be checked before loading.
  if (!is_known_language(o.language, settings.limits.languages))
    throw Failure("--language " + o.language + ": the model does not know it");
  settings.max_audio_seconds = o.max_audio_seconds;
  settings.workers = o.workers;
  settings.default_voice = o.default_voice;
  // The file name without folder and last extension: "/models/kelm.q8.bin" becomes "kelm.q8".
  // Clients ask for the model by this id.
  settings.model_id = std::filesystem::path(o.model).stem().string();
  settings.sample_rate = kelm_model_sample_rate();
  voices.load_folder(say);
  // Not an error, because the voice can still be added over HTTP; voice_for() looks it up at each
  // request.
  if (!o.default_voice.empty() && !voices.find(o.default_voice))
    warn("--default-voice " + o.default_voice + " is not registered (yet)");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char ready[160];
  // snprintf cuts a very long model name instead of writing past the buffer.
  std::snprintf(ready, sizeof ready, "model %s loaded, %zu voices, ready in %.2f s",
                settings.model_id.c_str(), voices.list().size(), seconds);
  say(ready);
  return settings;
}

// Waits until `done` holds or the time is up; true when it holds.
template <typename Condition>
bool wait_for(Condition done, std::chrono::steady_clock::duration limit) {
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of zero. It is polled every 20 ms.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Lets running requests finish (then cancels them), and stops the server.
void shut_down(SpeechService& service, SpeechScheduler& scheduler, ConnectionServer& server) {
  // Comes first so that new speech requests get a 503; otherwise they could keep the counts below
  // from reaching zero.
  service.begin_draining();
  const auto idle = [&] {
    // All three are needed: a request may still be queued, be in synthesis, or have finished
    // synthesis while its stream is still being sent.
    return service.in_flight() == 0 && scheduler.waiting() == 0 && scheduler.running() == 0;
  };
  if (!wait_for(idle, DRAIN_LIMIT)) {
    say("cancelling " + std::to_string(service.in_flight()) + " requests still running");
    scheduler.cancel_all();
    // The result is not used, since the server stops either way; the wait gives cancelled streams
    // time to end.
    wait_for(idle, CANCEL_LIMIT);
  }
  server.stop_serving();
}

int run(const ServerOptions& o) {
  bool verbose = o.verbose;
  // Installed before the other library calls so that their lines pass through it too. The sink
  // keeps the address of `verbose`, not its value.
  kelm_set_log_sink(print_library_line, &verbose);
  // Writing to a connection the client has closed then fails with an error, which the stream
  // handles, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file size limit fails the write (EFBIG) instead of killing
  const sigset_t signals = shutdown_signals();
  // Threads inherit the mask of the one that creates them, so this has to precede the workers and
  // the listener; otherwise a signal could end the process through one of them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string api_key;
  if (!o.api_key_file.empty()) {
    try {
      api_key = read_api_key(o.api_key_file, warn);
    } catch (const std::exception& e) {
      throw Failure(e.what());
    }
  }
  if (!o.voices_dir.empty() && !std::filesystem::is_directory(o.voices_dir))
    throw Failure("--voices " + o.voices_dir + " is not a folder");
  // Zero leaves the library's own choice of thread count in place.
  if (o.threads > 0 && kelm_set_num_threads(o.threads) != 0) throw Failure(library_error());
  if (kelm_set_max_batch(o.workers) != 0) throw Failure(library_error());

  // The order of these declarations matters: objects are destroyed in reverse, so the server goes
  // before the service whose handlers it holds, and the service before what it refers to.
  VoiceRegistry voices(o.voices_dir, say);
  Metrics metrics;
  auto pool = std::make_unique<WorkerPool>(o.workers, o.queue);
  SpeechService service(voices, *pool, metrics, api_key);

  ConnectionServer server(o.connections);
  // The limit for all routes, sized for voice uploads; speech requests are held to a smaller one
  // in before_routing.
  server.set_payload_max_length(MAX_PAYLOAD_BYTES);
  server.set_socket_options(listen_socket_options(o.reuse_port));
  service.install(server);
  if (!o.cors_origin.empty()) service.allow_origin(server, o.cors_origin);
  const int port = server.bind(o.host, o.port);
  // Asked only after binding has failed, to give a more useful message.
  if (port < 0 && port_is_taken(o.host, o.port))
    throw Failure("port " + std::to_string(o.port) + " is in use (--reuse-port shares it)");
  if (port < 0) throw Failure("cannot listen on " + o.host + ":" + std::to_string(o.port));
  say("listening on http://" + o.host + ":" + std::to_string(port));
  // Listens before the model is loaded, so that /health can already answer "loading".
  std::thread listener([&] { server.listen_after_bind(); });

  int status = 0;
  try {
    // Exceptions must not leave this function while the listener runs: destroying a joinable
    // std::thread ends the program.
    service.set_ready(load_model(o, voices));
  } catch (const std::exception& e) {
    say(e.what());
    status = 1;
  }
  if (status == 0) {
    int signal = 0;
    // A signal that came during loading has stayed pending, because it is blocked, and is taken
    // here at once.
    sigwait(&signals, &signal);
    say(std::string("received ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ", shutting down");
    shut_down(service, *pool, server);
  } else {
    // A load that fails at once can come before the listener runs, and a stop
    // before that would be lost.
    wait_for([&] { return server.is_running(); }, DRAIN_LIMIT);
    server.stop_serving();
  }
  listener.join();
  // Only after the join, since handlers on the server may use the scheduler until then.
  pool.reset();
  say("stopped");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  const int status = run_program(
      "kelm-server", SERVER_USAGE,
      [&] {
        return parse_server_command_line(argc, argv,
                                         static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), options);
      },
      [&] { return run(options); });
  kelm_unload();
  kelm_set_log_sink(nullptr, nullptr);
  return status;
}
