// Whole HTTP requests (up to a few on one connection) through the server's
// routes, with a key required: the request line, headers, authentication,
// JSON bodies, multipart voice uploads, voice names in paths. Every answer
// must be a complete HTTP response whose status is one the server designs;
// synthesis is replaced by a scheduler that answers at once.
#include <cstdint>
#include <cstring>
#include <string>

#include <httplib.h>

#include "fuzz_support.h"
#include "server/http_routes.h"
#include "server/metrics.h"
#include "server/voice_registry.h"

using kelm_fuzz::require;

namespace {

constexpr size_t MAX_REQUESTS = 4;
constexpr size_t MAX_OUTPUT_BYTES = 1 << 20;
constexpr int SAMPLES_PER_TASK = 480;
const char* const KEY = "fuzz-key";

// The connection: reads come from the fuzzer's bytes, writes are kept.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string input) : input_(std::move(input)) {}

  bool is_readable() const override { return at_ < input_.size(); }
  bool is_writable() const override { return output.size() < MAX_OUTPUT_BYTES; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, input_.size() - at_);
    std::memcpy(ptr, input_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    output.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string output;

 private:
  std::string input_;
  size_t at_ = 0;
};

// Speaks a few samples of silence at once; refuses texts of odd length (429).
class InstantScheduler : public SpeechScheduler {
 public:
  bool submit(SpeechTask task) override {
    if (task.text.size() % 2 == 1) return false;
    const float silence[SAMPLES_PER_TASK] = {};
    task.channel->mark_started();
    task.channel->push(silence, SAMPLES_PER_TASK);
    task.channel->finish();
    return true;
  }
  size_t waiting() const override { return 0; }
  size_t running() const override { return 0; }
  void cancel_all() override {}
};

class FuzzedServer : public httplib::Server {
 public:
  void serve(MemoryStream& stream) {
    for (size_t i = 0; i < MAX_REQUESTS && stream.is_readable(); ++i) {
      bool closed = false;
      if (!process_request(stream, i + 1 == MAX_REQUESTS, closed, nullptr) || closed) return;
    }
  }
};

bool designed_status(int status) {
  switch (status) {
    case 200: case 201: case 400: case 401: case 404: case 405: case 408: case 409: case 413:
    case 414: case 429: case 500: case 503:
      return true;
    default:
      return false;
  }
}

// Every response in the output starts with a status line of a designed status.
void check_responses(const std::string& output) {
  for (size_t at = output.find("HTTP/1.1 "); at != std::string::npos;
       at = output.find("\r\nHTTP/1.1 ", at + 1)) {
    const size_t code = output.find("HTTP/1.1 ", at) + 9;
    require(code + 3 <= output.size(), "a whole status line");
    require(designed_status(std::atoi(output.substr(code, 3).c_str())), "a designed status");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VoiceRegistry voices("");
  InstantScheduler scheduler;
  Metrics metrics;
  SpeechService service(voices, scheduler, metrics, KEY);
  FuzzedServer server;
  server.set_payload_max_length(MAX_PAYLOAD_BYTES);
  service.install(server);
  ServiceSettings settings;
  settings.limits.languages = {"en", "de"};
  settings.model_id = "fuzz";
  service.set_ready(settings);

  MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
  server.serve(stream);
  check_responses(stream.output);
  return 0;
}
