/*
 * Answers HTTP requests for models, voices and speech, and sends synthesised audio back either as
 * one body or as a chunked stream. A request passes before_routing, then its handler, then the
 * error handler if it failed, and last the logger; these steps share the thread-local record
 * `current`, which the first one starts and the last one clears. Handlers report failures by
 * throwing, and the exception handler set in install() turns them into JSON answers. A speech
 * request hands a task to the scheduler and reads the audio from a channel shared with it. The
 * handlers that read settings_ call require_ready() first, because set_ready() fills the settings
 * while the server is already listening.
 */
#include "server/http_routes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "kelm_audio.h"
#include "server/api_error.h"
#include "server/audio_encoding.h"
#include "server/auth.h"
#include "server/connection_probe.h"
#include "server/connection_server.h"
#include "server/speech_page.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A piece of text gets at most 602 / speed codes; each code but the last
// three becomes a latent frame of 1114.6 samples at 24 kHz (at rate 1).
constexpr double CODES_PER_PIECE = 602.0;
constexpr double SAMPLES_PER_CODE = 1114.6;
constexpr double CODES_WITHOUT_FRAME = 3.0;
constexpr double OUTPUT_RATE = 24000.0;

// The wait given to each channel read. When it ends with nothing, speech() and Stream::provide()
// probe the connection, so a departed client is noticed even while no audio arrives.
constexpr auto EVENT_WAIT = std::chrono::milliseconds(200);
const char* const JSON_TYPE = "application/json";
const char* const RETRY_AFTER_SECONDS = "1";
const char* const PREFLIGHT_MAX_AGE_SECONDS = "600";
// The status logged and counted for a client that left before its answer was
// complete (nginx's "client closed request").
constexpr int CLIENT_CLOSED_REQUEST = 499;

// What the log line and the metrics of the current request need; requests of
// one connection run on one thread, from routing to the last byte sent.
struct RequestRecord {
  // The default value means that before_routing never ran for this request; log() then prints 0
  // seconds.
  Clock::time_point start{};
  // Counts only answers sent through a content provider; for the others log() takes the size of
  // the body.
  uint64_t streamed_bytes = 0;
  double audio_seconds = 0;
  // Makes log() report 499 in place of the status in the response.
  bool client_left = false;
  std::string failure{};  // the library's reason for a failed answer, for the log line
};
// No lock is needed, but each request must start and end with a fresh record, or the next one on
// the same thread would inherit its bytes, audio and failure text.
thread_local RequestRecord current;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// dump() throws on text that is not valid UTF-8; in a handler that leads to the exception handler,
// whose status replaces the one set here.
void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), JSON_TYPE);
}

// Called from the exception and error handlers, where a second exception would have nowhere to go,
// hence noexcept. The status is set before anything that can throw, so it survives a failure
// further down.
void send_error(httplib::Response& res, const ApiError& error) noexcept {
  res.status = error.status;
  try {
    if (error.from_library) current.failure = error.what();
    // A 429 from speech() arrives with an estimated Retry-After already set; the fixed second is
    // only for answers without one.
    if ((error.status == 429 || error.status == 503) && !res.has_header("Retry-After"))
      res.set_header("Retry-After", RETRY_AFTER_SECONDS);
    // HTTP wants a 401 to name the scheme the client should use.
    if (error.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(error.to_json(), JSON_TYPE);
  } catch (...) {
    res.body.clear();  // the status alone, rather than an exception out of the HTTP layer
  }
}

// The routes and the methods each allows, for 405 answers and metric labels.
struct RouteInfo {
  // The pattern rather than the path requested, so the number of metric labels stays fixed however
  // many ids clients ask for.
  const char* label;
  std::regex path;
  // Sent as it stands in Allow and Access-Control-Allow-Methods, and shown in the 405 message.
  const char* methods;
};

// Must be kept in step with the routes in install(): one missing here would be counted as "other",
// and a wrong method on it would stay a 404. The static table compiles its expressions once, on
// first use, and C++ makes that initialisation thread-safe.
const std::vector<RouteInfo>& route_table() {
  static const std::vector<RouteInfo> table = {
      {"/", std::regex("/"), "GET"},
      {"/health", std::regex("/health"), "GET"},
      {"/metrics", std::regex("/metrics"), "GET"},
      {"/v1/models", std::regex("/v1/models"), "GET"},
      {"/v1/models/{id}", std::regex("/v1/models/[^/]+"), "GET"},
      {"/v1/voices", std::regex("/v1/voices"), "GET, POST"},
      {"/v1/voices/{name}", std::regex("/v1/voices/[^/]+"), "DELETE"},
      {"/v1/audio/speech", std::regex("/v1/audio/speech"), "POST"},
  };
  return table;
}

const RouteInfo* find_route(const std::string& path) {
  // regex_match has to cover the whole path, so "/" does not match "/health", and "/v1/models/a/b"
  // matches nothing because [^/]+ stops at the slash.
  for (const RouteInfo& route : route_table())
    if (std::regex_match(path, route.path)) return &route;
  return nullptr;
}

// The voice names of OpenAI's speech API, which its clients send as they are.
bool is_openai_voice_name(const std::string& name) {
  static const char* const NAMES[] = {"alloy", "ash",  "ballad", "cedar",   "coral", "echo",
                                      "fable", "marin", "nova",  "onyx", "sage",  "shimmer",
                                      "verse"};
  return std::any_of(std::begin(NAMES), std::end(NAMES),
                     [&](const char* known) { return name == known; });
}

json model_json(const std::string& id) {
  return {{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "kelm"}};
}

json voice_json(const RegisteredVoice& voice) {
  return {{"name", voice.name}, {"object", "voice"}, {"source", voice.source},
          {"duration", voice.seconds}};
}

std::string content_type_of(const SpeechRequest& request) {
  // With SSE the audio travels as base64 inside JSON events, so the audio format no longer decides
  // the type of the body.
  if (request.stream_format == StreamFormat::SSE) return "text/event-stream";
  return kelm_audio_format_content_type(request.format.c_str());
}

// dump() without indentation escapes line breaks inside strings, so an event fits on one data
// line; the blank line ends it.
std::string sse_event(const json& event) { return "data: " + event.dump() + "\n\n"; }

// {"type": "error", "error": {...}}: a failure after the stream has begun.
json error_event(const std::string& reason) {
  // Reuses the JSON of an ordinary error so that clients parse one shape. The 500 only builds the
  // object: the real status line has already been sent.
  json event = json::parse(ApiError(500, reason, "", "synthesis_failed").to_json());
  event["type"] = "error";
  return event;
}

}  // namespace

// Counts a speech response as in flight for as long as it lives.
class InFlight {
 public:
  // speech() and the Stream share one instance through a shared_ptr, so a streamed answer stays
  // counted after the handler returns, until the stream is destroyed. shut_down() waits for this
  // count to reach zero.
  explicit InFlight(std::atomic<int>& count) : count_(count) { ++count_; }
  ~InFlight() { --count_; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  // A reference into the SpeechService, which therefore has to outlive its streams.
  std::atomic<int>& count_;
};

// The state of one streamed response, owned by its content provider.
struct SpeechService::Stream {
  // Built on the request's own thread, so `start` can copy the time before_routing noted.
  Stream(Metrics& metrics_, std::shared_ptr<AudioChannel> channel_, SpeechRequest request_,
         std::shared_ptr<InFlight> in_flight_, ConnectionProbe probe_)
      : metrics(metrics_),
        channel(std::move(channel_)),
        request(std::move(request_)),
        in_flight(std::move(in_flight_)),
        probe(probe_),
        start(current.start) {}

  // Runs however the stream ended: complete, failed, or abandoned by its client. The cancel tells
  // the producing side that nobody reads any more, and the audio made so far is still counted in
  // the metrics.
  ~Stream() {
    channel->cancel();
    metrics.add_speech(audio_seconds(), channel->synthesis_seconds());
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Metrics& metrics;
  std::shared_ptr<AudioChannel> channel;
  SpeechRequest request;
  std::shared_ptr<InFlight> in_flight;
  ConnectionProbe probe;
  // Starts with the audio that speech() already took from the channel while waiting for the first
  // event; without it the beginning would be lost.
  std::string pending;  // bytes to send before waiting for more
  Clock::time_point start;
  bool first_sent = false;

  // Sends bytes as they are (audio) or as one delta event (sse).
  bool write(httplib::DataSink& sink, const std::string& bytes) {
    // Each call encodes its bytes separately, so a client can decode every delta by itself.
    const std::string out =
        request.stream_format == StreamFormat::SSE
            ? sse_event({{"type", "speech.audio.delta"}, {"audio", base64_encode(bytes)}})
            : bytes;
    // Observed once per stream and measured from the arrival of the request, so time in the queue
    // is included.
    if (!first_sent) {
      metrics.observe_time_to_first_byte(seconds_since(start));
      first_sent = true;
    }
    // Counts the event text for SSE, not the raw audio, and counts it before the write, so bytes
    // of a failed write are included.
    current.streamed_bytes += out.size();
    return sink.write(out.data(), out.size());
  }

  // For events without audio; it leaves the first-byte metric alone.
  bool write_event(httplib::DataSink& sink, const json& event) {
    const std::string out = sse_event(event);
    current.streamed_bytes += out.size();
    return sink.write(out.data(), out.size());
  }

  // For example, 48000 samples at 24000 per second are 2 seconds.
  double audio_seconds() const { return static_cast<double>(channel->samples()) / OUTPUT_RATE; }

  // Ends the response of a client that is gone.
  bool client_gone() {
    // The logger runs after the stream on this same thread, so what it prints has to be stored
    // here. The constant false result lets callers write `write(...) || client_gone()`: a failed
    // write both records the loss and ends the response.
    current.client_left = true;
    current.audio_seconds = audio_seconds();
    channel->cancel();
    return false;
  }

  // One step of the content provider: false ends the response without its
  // last chunk, so the client sees that it is incomplete.
  bool provide(httplib::DataSink& sink) {
    if (!pending.empty()) {
      const std::string bytes = std::move(pending);
      // A moved-from string has unspecified content; clearing it makes sure that the next call
      // goes on to the channel.
      pending.clear();
      return write(sink, bytes) || client_gone();
    }
    std::string audio;
    switch (channel->next(audio, EVENT_WAIT)) {
      case AudioChannel::Event::AUDIO:
        return write(sink, audio) || client_gone();
      case AudioChannel::Event::NOTHING_YET:
        // True with nothing written makes the HTTP layer call again, so a slow synthesis just
        // keeps waiting while the client is connected.
        return !probe.client_left() || client_gone();
      case AudioChannel::Event::DONE:
        current.audio_seconds = audio_seconds();
        if (request.stream_format == StreamFormat::SSE) {
          write_event(sink, {{"type", "speech.audio.done"},
                             {"usage",
                              {{"input_characters", request.input_chars},
                               {"output_samples", channel->samples()},
                               {"audio_seconds", audio_seconds()},
                               {"synthesis_seconds", channel->synthesis_seconds()}}}});
        }
        // Writes the closing chunk, which tells the client that the response is complete.
        sink.done();
        return true;
      case AudioChannel::Event::FAILED:
        current.audio_seconds = audio_seconds();
        current.failure = channel->error();
        // Plain audio has no room for a message, so the response is cut short. An SSE stream can
        // carry the reason as an event and is then closed properly.
        if (request.stream_format != StreamFormat::SSE) return false;
        write_event(sink, error_event(channel->error()));
        sink.done();
        return true;
      // No event is sent here; the missing last chunk shows that the audio is incomplete.
      case AudioChannel::Event::CANCELLED:
        return false;
    }
    return false;
  }
};

float budget_speed_for(std::optional<double> seconds) {
  if (!seconds) return 1.0f;
  // Inverts the relation between codes and audio. A cap of 20 s gives 20 * 24000 / 1114.6 + 3,
  // about 433.6 codes, and a factor of 602 / 433.6, about 1.39. A cap of 30 s needs about 649
  // codes, more than the 602 available, and its factor of 0.93 is raised to 1; caps above about
  // 27.8 s thus change nothing.
  const double codes = *seconds * OUTPUT_RATE / SAMPLES_PER_CODE + CODES_WITHOUT_FRAME;
  return static_cast<float>(std::max(1.0, CODES_PER_PIECE / codes));
}

// The registry, scheduler and metrics are kept by reference and must outlive the service.
SpeechService::SpeechService(VoiceRegistry& voices, SpeechScheduler& scheduler, Metrics& metrics,
                             std::string api_key)
    : api_key_(std::move(api_key)), voices_(voices), scheduler_(scheduler), metrics_(metrics) {}

void SpeechService::set_ready(ServiceSettings settings) {
  // Written without a lock while requests are being served. That works because state_ is atomic
  // and set afterwards: a handler that sees READY also sees the complete settings. Swapping the
  // two lines, or calling this again later, would let handlers read settings while they change.
  settings_ = std::move(settings);
  state_ = State::READY;
}

// Called first by the model, voice and speech handlers. The page, health and metrics do not call
// it and answer in every state.
void SpeechService::require_ready() const {
  if (state_ == State::LOADING) throw ApiError(503, "the model is loading", "", "loading");
  if (state_ == State::DRAINING) throw ApiError(503, "the server is shutting down", "", "draining");
}

void SpeechService::install(httplib::Server& server) {
  // Wraps a member function as a handler. The wrappers hold `this`, so the service has to outlive
  // the server they are installed on.
  const auto bind = [this](void (SpeechService::*handler)(const Request&, Response&)) {
    return [this, handler](const Request& req, Response& res) { (this->*handler)(req, res); };
  };
  server.set_pre_routing_handler([this](const Request& req, Response& res) {
    return before_routing(req, res);
  });
  server.Get("/", bind(&SpeechService::page));
  server.Get("/health", bind(&SpeechService::health));
  server.Get("/metrics", bind(&SpeechService::metrics));
  server.Get("/v1/models", bind(&SpeechService::models));
  // The group in the pattern becomes req.matches[1] in the handler; the same holds for the voice
  // deletion below.
  server.Get(R"(/v1/models/([^/]+))", bind(&SpeechService::model));
  server.Get("/v1/voices", bind(&SpeechService::list_voices));
  server.Post("/v1/voices", bind(&SpeechService::add_voice));
  server.Delete(R"(/v1/voices/([^/]+))", bind(&SpeechService::delete_voice));
  server.Post("/v1/audio/speech", bind(&SpeechService::speech));
  // ApiError is caught first so that it keeps its own status; other exceptions become a 500, with
  // their text when they have one.
  server.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const ApiError& e) {
      send_error(res, e);
    } catch (const std::exception& e) {
      send_error(res, ApiError(500, e.what(), "", "internal_error"));
    } catch (...) {
      send_error(res, ApiError(500, "internal error", "", "internal_error"));
    }
  });
  // Answers the HTTP layer's own refusals (unknown route, malformed request,
  // body too large, request too slow to arrive: 408, headers beyond their
  // limit: 431) in the same shape; a wrong method on a known route is 405.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request& req, Response& res) {
    // Failures answered by send_error() come through here too; a body or provider means that the
    // answer already exists and must stay.
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    // The HTTP layer reports a known path with the wrong method as 404. PUT on /v1/voices arrives
    // here as 404 and leaves as 405 with "Allow: GET, POST".
    const RouteInfo* route = res.status == 404 ? find_route(req.path) : nullptr;
    if (route) {
      res.set_header("Allow", route->methods);
      send_error(res, ApiError(405, req.method + " is not allowed on " + route->label +
                                        " (allowed: " + route->methods + ")",
                               "", "method_not_allowed"));
    } else {
      // The HTTP layer gives 400 for these cases as well; the connection's own notes tell them
      // apart from a malformed request.
      if (res.status == 400 && ConnectionServer::request_timed_out()) res.status = 408;
      if (res.status == 400 && ConnectionServer::headers_too_large()) res.status = 431;
      send_error(res, error_for_status(res.status));
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_logger([this](const Request& req, const Response& res) { log(req, res); });
}

httplib::Server::HandlerResponse SpeechService::before_routing(const Request& req, Response& res) {
  ConnectionServer::headers_complete();
  // Comes before the checks below, since a refusal already goes through send_error(), which may
  // write to the record.
  current = RequestRecord{Clock::now()};
  // A request refused here leaves its body unread: the connection closes after
  // the answer, or the body would be read as the next request (through a proxy
  // that reuses connections, another client's).
  const auto refuse = [&](const ApiError& error) {
    send_error(res, error);
    // Without either header there is no body to skip, so the connection can stay open for the next
    // request.
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
      ConnectionServer::close_after_response();
    }
    return httplib::Server::HandlerResponse::Handled;
  };
  // The page and health answer without a key: the page asks for it.
  const bool open_route = req.path == "/health" || req.path == "/";
  // An empty api_key_ switches the check off for all routes.
  if (!open_route && !api_key_.empty() &&
      !authorization_matches(req.get_header_value("Authorization"), api_key_)) {
    return refuse(ApiError(401, "a valid API key is required (Authorization: Bearer KEY)", "",
                           "invalid_api_key"));
  }
  // A missing header reads as 0, so a chunked body passes this check; speech() measures the body
  // again once it has been read.
  const uint64_t length = req.get_header_value<uint64_t>("Content-Length");
  // Only speech has this small limit of 65536 bytes; voice uploads need far more and have their
  // own check in add_voice().
  if (req.path == "/v1/audio/speech" && length > MAX_JSON_BODY_BYTES) {
    return refuse(ApiError(413, "the body exceeds " + std::to_string(MAX_JSON_BODY_BYTES) + " bytes",
                           "", "request_too_large"));
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void SpeechService::page(const Request&, Response& res) {
  res.set_header("Cache-Control", "no-cache");
  // Resources may come from this server only, apart from data: images and blob: media; inline
  // script and style have to be allowed by name, because default-src would block them.
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                 "media-src 'self' blob:");
  res.set_content(SPEECH_PAGE, "text/html; charset=utf-8");
}

void SpeechService::health(const Request&, Response& res) {
  // Loading and draining both answer 503, so a probe that looks only at the status sends no
  // traffic in either state.
  switch (state_.load()) {
    case State::LOADING: return send_json(res, 503, {{"status", "loading"}});
    case State::DRAINING: return send_json(res, 503, {{"status", "draining"}});
    case State::READY: return send_json(res, 200, {{"status", "ok"}});
  }
}

void SpeechService::metrics(const Request&, Response& res) {
  // The queue figures are read from the scheduler at this moment; the type names the Prometheus
  // text format.
  res.set_content(metrics_.render(scheduler_.waiting(), scheduler_.running()),
                  "text/plain; version=0.0.4");
}

void SpeechService::models(const Request&, Response& res) {
  require_ready();
  send_json(res, 200, {{"object", "list"}, {"data", json::array({model_json(settings_.model_id)})}});
}

void SpeechService::model(const Request& req, Response& res) {
  require_ready();
  const std::string id = req.matches[1];
  // One model is loaded at a time, so its id is the only one that exists.
  if (id != settings_.model_id)
    throw ApiError(404, "no model named '" + id + "'", "model", "model_not_found");
  send_json(res, 200, model_json(id));
}

// The voice a request names; OpenAI's own names that are not registered fall
// back to --default-voice.
VoiceHandle SpeechService::voice_for(const std::string& name) {
  // A registered voice comes first, so registering one called "alloy" overrides the fallback. With
  // default "anna", an unregistered "alloy" speaks as "anna", while an unknown "bob" gives an
  // empty handle, which speech() turns into a 404.
  VoiceHandle voice = voices_.find(name);
  if (voice || settings_.default_voice.empty() || !is_openai_voice_name(name)) return voice;
  // The default may itself be absent, since start-up only warns about that; the result is then
  // empty too.
  voice = voices_.find(settings_.default_voice);
  if (voice) {
    std::fprintf(stderr, "kelm-server: voice '%s' is not registered: speaking with '%s'\n",
                 name.c_str(), settings_.default_voice.c_str());
  }
  return voice;
}

void SpeechService::allow_origin(httplib::Server& server, const std::string& origin) {
  server.set_default_headers({{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}});
  // A browser's preflight carries no key: it is answered without one.
  server.Options(R"(/.*)", [](const Request& req, Response& res) {
    const RouteInfo* route = find_route(req.path);
    // The pattern above matches every path, so unknown ones have to be refused here.
    if (!route) return send_error(res, error_for_status(404));
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", route->methods);
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
    res.set_header("Access-Control-Max-Age", PREFLIGHT_MAX_AGE_SECONDS);
  });
}

void SpeechService::list_voices(const Request&, Response& res) {
  require_ready();
  json data = json::array();
  for (const VoiceHandle& voice : voices_.list()) data.push_back(voice_json(*voice));
  send_json(res, 200, {{"object", "list"}, {"data", data}});
}

void SpeechService::add_voice(const Request& req, Response& res) {
  require_ready();
  // httplib keeps plain form fields and uploaded files together, so has_file() also finds the text
  // field "name".
  if (!req.is_multipart_form_data() || !req.has_file("name") || !req.has_file("file")) {
    throw ApiError(400, "send a multipart/form-data body with the fields 'name' and 'file' (a recording: WAV, FLAC, MP3, Ogg/Opus, M4A)",
                   "", "invalid_form");
  }
  const httplib::MultipartFormData file = req.get_file_value("file");
  // The server accepts bodies 1 MiB larger than this to leave room for the form around the file;
  // the file itself is limited here.
  if (file.content.size() > MAX_UPLOAD_BYTES) {
    throw ApiError(413, "the file exceeds " + std::to_string(MAX_UPLOAD_BYTES) + " bytes", "file",
                   "request_too_large");
  }
  // Filled with remarks that do not stop the registration; the field appears in the answer only
  // when there are some.
  std::vector<std::string> warnings;
  const VoiceHandle voice =
      voices_.add_from_recording(req.get_file_value("name").content, file.content, warnings);
  json body = voice_json(*voice);
  if (!warnings.empty()) body["warnings"] = warnings;
  send_json(res, 201, body);
}

void SpeechService::delete_voice(const Request& req, Response& res) {
  require_ready();
  const std::string name = req.matches[1];
  // Checked before remove(), so a malformed name never reaches the registry and gets a 400 instead
  // of a 404.
  if (!is_valid_voice_name(name))
    throw ApiError(400, "a voice name has 1 to 64 letters, digits, '-' or '_'", "name", "invalid_value");
  if (!voices_.remove(name)) throw ApiError(404, "no voice named '" + name + "'", "name", "voice_not_found");
  send_json(res, 200, {{"id", name}, {"object", "voice"}, {"deleted", true}});
}

void SpeechService::speech(const Request& req, Response& res) {
  require_ready();
  if (req.body.size() > MAX_JSON_BODY_BYTES) {
    throw ApiError(413, "the body exceeds " + std::to_string(MAX_JSON_BODY_BYTES) + " bytes", "",
                   "request_too_large");
  }
  const SpeechRequest request = parse_speech_request(req.body, settings_.limits);
  SpeechTask task;
  task.voice = voice_for(request.voice);
  if (!task.voice)
    throw ApiError(404, "no voice named '" + request.voice + "'", "voice", "voice_not_found");
  task.text = request.input;
  task.language = request.language;
  task.rate = request.rate;
  task.budget_speed = budget_speed_for(settings_.max_audio_seconds);
  task.seed = request.seed;
  std::shared_ptr<AudioChannel> channel;
  try {
    // Created before the task is submitted, so a format that cannot be encoded takes no place in
    // the queue.
    channel = std::make_shared<AudioChannel>(request.format, settings_.sample_rate);
  } catch (const std::runtime_error& e) {
    throw library_failure(500, e.what(), "", "encoding_failed");
  }
  // The task and this thread share the channel: one side fills it, the other reads it, and it
  // lives until both have let go.
  task.channel = channel;
  if (!scheduler_.submit(std::move(task))) {
    // Set before the throw; headers already on the response are kept when the exception handler
    // writes the error.
    res.set_header("Retry-After", std::to_string(retry_after_seconds()));
    throw ApiError(429, "all workers are busy and the queue is full; retry later", "", "queue_full");
  }
  // Taken only after the task was accepted, so refused requests never hold up a shutdown.
  const auto in_flight = std::make_shared<InFlight>(in_flight_);

  // Wait for the first audio (or an early failure) before answering, so that
  // failures that happen before any audio get their own status.
  const ConnectionProbe probe(req.remote_addr, req.remote_port, req.local_port);
  std::string first;
  AudioChannel::Event event;
  while ((event = channel->next(first, EVENT_WAIT)) == AudioChannel::Event::NOTHING_YET) {
    if (probe.client_left()) {
      current.client_left = true;
      // The loop does not stop here: it waits until the channel reports how it ended, normally
      // CANCELLED, which leads to the 503 below, logged as 499.
      channel->cancel();
    }
  }
  if (event == AudioChannel::Event::FAILED)
    throw library_failure(500, channel->error(), "", "synthesis_failed");
  if (event == AudioChannel::Event::CANCELLED)
    throw ApiError(503, "the request was cancelled (client gone, or shutting down)", "", "cancelled");
  if (request.stream) {
    // The stream gets its own share of in_flight, since the local one goes away when this function
    // returns.
    send_stream(request, channel, in_flight, probe, std::move(first), res);
  } else {
    send_whole(request, *channel, std::move(first), res);
  }
}

void SpeechService::send_whole(const SpeechRequest& request, AudioChannel& channel,
                               std::string audio, Response& res) {
  std::string more;
  AudioChannel::Event event;
  // NOTHING_YET matches none of the tests in the loop and simply waits again. Failures can still
  // throw, because nothing has been sent.
  while ((event = channel.next(more, EVENT_WAIT)) != AudioChannel::Event::DONE) {
    if (event == AudioChannel::Event::FAILED)
      throw library_failure(500, channel.error(), "", "synthesis_failed");
    if (event == AudioChannel::Event::CANCELLED)
      throw ApiError(503, "the server is shutting down", "", "draining");
    if (event == AudioChannel::Event::AUDIO) audio += more;
  }
  metrics_.add_speech(static_cast<double>(channel.samples()) / OUTPUT_RATE,
                      channel.synthesis_seconds());
  // Nothing leaves before the synthesis is complete, so the first byte is as late as the last
  // sample.
  metrics_.observe_time_to_first_byte(seconds_since(current.start));
  current.audio_seconds = static_cast<double>(channel.samples()) / OUTPUT_RATE;
  // The whole file is known now: its WAV header gets the exact sizes.
  if (request.format == "wav") {
    // The header at the front was made before the length was known. The new one overwrites as many
    // bytes as it has itself, so both must be of equal size or samples would be damaged.
    const std::string header = wav_header(settings_.sample_rate, channel.samples());
    audio.replace(0, header.size(), header);
  }
  res.set_content(audio, content_type_of(request));
}

void SpeechService::send_stream(const SpeechRequest& request, std::shared_ptr<AudioChannel> channel,
                                std::shared_ptr<InFlight> in_flight, ConnectionProbe probe,
                                std::string first, Response& res) {
  auto stream = std::make_shared<Stream>(metrics_, std::move(channel), request,
                                         std::move(in_flight), probe);
  stream->pending = std::move(first);
  res.set_header("Cache-Control", "no-cache");
  // Asks nginx not to collect the response, which would hold back the audio until much of it was
  // ready.
  res.set_header("X-Accel-Buffering", "no");
  // The provider holds the shared_ptr, so the stream lives as long as the response does. It is
  // called until it finishes the sink or returns false; the offset is ignored because the stream
  // keeps its own position.
  res.set_chunked_content_provider(
      content_type_of(request),
      [stream](size_t, httplib::DataSink& sink) { return stream->provide(sink); });
}

int SpeechService::retry_after_seconds() const {
  const double ahead = static_cast<double>(scheduler_.waiting() + scheduler_.running());
  // With 4 waiting, 2 running, 2.5 s per recent request and 2 workers this is 7.5, rounded up to
  // 8. With no work ahead or no recent time it is 0, raised to 1.
  const double seconds = ahead * metrics_.recent_synthesis_seconds() / settings_.workers;
  return std::max(1, static_cast<int>(std::ceil(seconds)));
}

void SpeechService::log(const Request& req, const Response& res) {
  const RouteInfo* route = find_route(req.path);
  const int status = current.client_left ? CLIENT_CLOSED_REQUEST : res.status;
  metrics_.count_request(route ? route->label : "other", status);
  // A streamed response has an empty body, so its size comes from the bytes counted while sending.
  const uint64_t bytes = res.content_provider_ ? current.streamed_bytes : res.body.size();
  // A request refused before routing, such as a malformed one, has no start time; the difference
  // from the clock's zero would be meaningless.
  const double seconds =
      current.start == Clock::time_point{} ? 0.0 : seconds_since(current.start);
  const std::string failure = current.failure.empty() ? "" : ": " + current.failure;
  std::fprintf(stderr, "kelm-server: %s %s %d %llu bytes %.2f s audio %.3f s%s%s\n",
               req.method.c_str(), req.path.c_str(), status,
               static_cast<unsigned long long>(bytes), current.audio_seconds, seconds,
               current.client_left ? " (client closed request)" : "", failure.c_str());
  // Such a request does not pass before_routing, so without this it would be logged with the
  // figures of the one before it.
  current = RequestRecord{};
}
