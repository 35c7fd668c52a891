// The HTTP server with the connection handling a public service needs: a
// thread per connection being served (up to a cap), idle keep-alive
// connections closed after a while or as soon as another connection waits
// for their thread, and a deadline for a whole request (line, headers and
// body) to arrive, so that clients sending byte by byte cannot hold a thread.
#pragma once

#include <cstddef>
#include <string>

#include <httplib.h>

struct ConnectionLimits {
  size_t max_connections = 512;  // connections served at once; more wait for a thread
  int keep_alive_seconds = 5;    // an idle connection is closed after this
  int request_seconds = 30;      // a request's line, headers and body arrive within this
  int read_timeout_seconds = 10;   // the longest silence while a request arrives
  int write_timeout_seconds = 15;  // the longest a client may read nothing of its response
  size_t max_requests_per_connection = 1000;
};

class ConnectionServer : public httplib::Server {
 public:
  explicit ConnectionServer(const ConnectionLimits& limits);
  ~ConnectionServer() override;
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Listens on the address (`port` 0: a free one) with a backlog that takes
  // bursts of new connections; the port, or -1.
  int bind(const std::string& host, int port);

  // Closes idle connections, stops reading requests and stops the server.
  void stop_serving();

  // True when the request of this thread's connection failed to arrive by its deadline.
  static bool request_timed_out();

  // Called once a request's headers are parsed: from then on its body is read
  // within the body limits. Until then its line and headers may take 64 KiB.
  static void headers_complete();
  // True when this thread's request was cut off for headers beyond 64 KiB.
  static bool headers_too_large();
  // Closes this thread's connection once the current response is sent (its
  // unread rest is dropped first).
  static void close_after_response();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Serves the connection's requests; false when one was cut off mid-way.
  bool serve(socket_t sock);
  bool wait_for_request(class RequestStream& stream, bool fresh) const;

  const ConnectionLimits limits_;
  const int crowded_fd_;   // readable while connections wait for a thread
  const int stopping_fd_;  // readable once the server stops
};
