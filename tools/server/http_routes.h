// The HTTP interface: routes, authentication, body limits, the OpenAI error
// shape, one log line and the metrics of every request.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include <httplib.h>

#include "server/connection_probe.h"
#include "server/metrics.h"
#include "server/speech_request.h"
#include "server/speech_scheduler.h"
#include "server/voice_registry.h"

struct ServiceSettings {
  SpeechLimits limits;
  std::optional<double> max_audio_seconds;
  std::string model_id;
  int sample_rate = 24000;
  int workers = 1;  // requests synthesised at once, for Retry-After
  std::string default_voice;  // --default-voice: for OpenAI's voice names not registered
};

// Requests larger than this never reach a handler.
constexpr size_t MAX_JSON_BODY_BYTES = 64 * 1024;
constexpr size_t MAX_UPLOAD_BYTES = 20 * 1024 * 1024;
constexpr size_t MAX_PAYLOAD_BYTES = MAX_UPLOAD_BYTES + 1024 * 1024;  // the file and its form

class SpeechService {
 public:
  enum class State { LOADING, READY, DRAINING };

  // `api_key` empty: no authentication.
  SpeechService(VoiceRegistry& voices, SpeechScheduler& scheduler, Metrics& metrics,
                std::string api_key);

  // Installs the routes and handlers on `server`; settings come later, once
  // the model is loaded (until then every route but /health answers 503).
  void install(httplib::Server& server);
  void set_ready(ServiceSettings settings);
  // Lets browser pages of `origin` call the server (CORS): the header on every
  // answer, and OPTIONS preflights answered.
  void allow_origin(httplib::Server& server, const std::string& origin);
  void begin_draining() { state_ = State::DRAINING; }

  // Speech responses not yet completely sent.
  int in_flight() const { return in_flight_; }

 private:
  struct Stream;
  using Request = httplib::Request;
  using Response = httplib::Response;

  httplib::Server::HandlerResponse before_routing(const Request& req, Response& res);
  void page(const Request& req, Response& res);
  void health(const Request& req, Response& res);
  void metrics(const Request& req, Response& res);
  void models(const Request& req, Response& res);
  void model(const Request& req, Response& res);
  VoiceHandle voice_for(const std::string& name);
  void list_voices(const Request& req, Response& res);
  void add_voice(const Request& req, Response& res);
  void delete_voice(const Request& req, Response& res);
  void speech(const Request& req, Response& res);
  void send_whole(const SpeechRequest& request, AudioChannel& channel, std::string first,
                  Response& res);
  void send_stream(const SpeechRequest& request, std::shared_ptr<AudioChannel> channel,
                   std::shared_ptr<class InFlight> in_flight, ConnectionProbe probe,
                   std::string first, Response& res);
  void log(const Request& req, const Response& res);
  // When a refused request may come back: the work ahead of it at the pace
  // of recent requests, at least 1 s.
  int retry_after_seconds() const;
  void require_ready() const;

  const std::string api_key_;
  ServiceSettings settings_;
  VoiceRegistry& voices_;
  SpeechScheduler& scheduler_;
  Metrics& metrics_;
  std::atomic<State> state_{State::LOADING};
  std::atomic<int> in_flight_{0};
};

// Code budget factor (KelmSpeakOptions.speed) that keeps each piece of text
// at about `seconds` of audio or less; 1 (the model's budget) without a cap.
float budget_speed_for(std::optional<double> seconds);
