/*
 * Accumulates request, synthesis and latency figures under one mutex and writes them out as
 * Prometheus text. Recording and reading methods hold the lock for their whole body, so one
 * rendering shows totals that belong together. Queue length, running count and decoder rows are
 * not stored here but are values of the moment. Nothing is reset: the totals grow for as long as
 * the object lives.
 */
#include "server/metrics.h"

#include <sstream>

#include "kelm_engine.h"

namespace {

// Weight of the newest request in the running average of synthesis times.
constexpr double RECENT_WEIGHT = 0.3;

}  // namespace

void Metrics::count_request(const std::string& route, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new pair of route and status starts at 0, so its first request makes it 1; each distinct
  // route string becomes a series of its own.
  ++requests_[{route, status}];
}

void Metrics::add_speech(double audio_seconds, double synthesis_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  audio_seconds_ += audio_seconds;
  synthesis_seconds_ += synthesis_seconds;
  // The first value is taken as it is, since averaging with the initial 0 would pull it down.
  // After 2.0 s, a request of 4.0 s gives 0.3 x 4.0 + 0.7 x 2.0 = 2.6 s. syntheses_ must be raised
  // after this test.
  recent_synthesis_seconds_ =
      syntheses_ == 0 ? synthesis_seconds
                      : RECENT_WEIGHT * synthesis_seconds + (1 - RECENT_WEIGHT) * recent_synthesis_seconds_;
  ++syntheses_;
}

double Metrics::recent_synthesis_seconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recent_synthesis_seconds_;
}

void Metrics::observe_time_to_first_byte(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Prometheus buckets are cumulative, so a time counts in each bound it does not exceed: 0.3 s
  // raises the seven from 0.5 to 60, and 70 s none, only ttfb_count_.
  for (size_t i = 0; i < TTFB_BOUNDS.size(); ++i)
    if (seconds <= TTFB_BOUNDS[i]) ++ttfb_buckets_[i];
  ++ttfb_count_;
  ttfb_sum_ += seconds;
}

std::string Metrics::render(size_t queue_length, size_t running) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  out << "# HELP kelm_http_requests_total HTTP requests answered, by route and status.\n"
         "# TYPE kelm_http_requests_total counter\n";
  for (const auto& [key, count] : requests_) {
    out << "kelm_http_requests_total{route=\"" << key.first << "\",status=\"" << key.second
        << "\"} " << count << "\n";
  }
  out << "# HELP kelm_audio_seconds_total Seconds of audio produced.\n"
         "# TYPE kelm_audio_seconds_total counter\n"
      << "kelm_audio_seconds_total " << audio_seconds_ << "\n"
      << "# HELP kelm_synthesis_seconds_total Seconds workers spent on synthesis.\n"
         "# TYPE kelm_synthesis_seconds_total counter\n"
      << "kelm_synthesis_seconds_total " << synthesis_seconds_ << "\n"
      << "# HELP kelm_syntheses_total Synthesis requests run by the workers.\n"
         "# TYPE kelm_syntheses_total counter\n"
      << "kelm_syntheses_total " << syntheses_ << "\n"
      << "# HELP kelm_queue_length Requests waiting for a worker.\n"
         "# TYPE kelm_queue_length gauge\n"
      << "kelm_queue_length " << queue_length << "\n"
      << "# HELP kelm_running_syntheses Requests being synthesised.\n"
         "# TYPE kelm_running_syntheses gauge\n"
      << "kelm_running_syntheses " << running << "\n"
      << "# HELP kelm_decoder_batch_rows Requests in the running decoder step.\n"
         "# TYPE kelm_decoder_batch_rows gauge\n"
      << "kelm_decoder_batch_rows " << kelm_batch_rows() << "\n"
      << "# HELP kelm_time_to_first_byte_seconds Time from a speech request to its first audio "
         "byte.\n"
         "# TYPE kelm_time_to_first_byte_seconds histogram\n";
  for (size_t i = 0; i < TTFB_BOUNDS.size(); ++i) {
    out << "kelm_time_to_first_byte_seconds_bucket{le=\"" << TTFB_BOUNDS[i] << "\"} "
        << ttfb_buckets_[i] << "\n";
  }
  // The +Inf bucket must equal the count, so both print ttfb_count_, which includes times over 60
  // s.
  out << "kelm_time_to_first_byte_seconds_bucket{le=\"+Inf\"} " << ttfb_count_ << "\n"
      << "kelm_time_to_first_byte_seconds_sum " << ttfb_sum_ << "\n"
      << "kelm_time_to_first_byte_seconds_count " << ttfb_count_ << "\n";
  return out.str();
}
