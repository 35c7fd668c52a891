#include "server/connection_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "server/connection_pool.h"
#include "server/connection_probe.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t READ_BUFFER_BYTES = 4096;
// The request line and headers together; the HTTP layer bounds each line but
// not their number.
constexpr size_t MAX_HEADER_BYTES = 64 * 1024;
// The HTTP layer listens with a backlog of 5: connections beyond it in a
// burst lose their first SYN and wait a second for its resend.
constexpr int LISTEN_BACKLOG = 1024;
// A connection that has not sent its first request yet is not closed to make
// room for another before this long: its request may be on its way.
constexpr auto FRESH_CONNECTION_GRACE = std::chrono::milliseconds(500);

// After a request cut off mid-way, what the client still sends is read and
// dropped for a while before closing, so that its answer is not lost to a
// reset of the connection.
constexpr auto LINGER_LIMIT = std::chrono::seconds(1);
constexpr size_t LINGER_BYTES = 1024 * 1024;

thread_local bool timed_out_here = false;
thread_local bool headers_complete_here = false;
thread_local bool headers_too_large_here = false;
thread_local bool close_requested_here = false;

int milliseconds_until(Clock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

bool readable(const pollfd& entry) { return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

void drain_before_closing(int sock) {
  shutdown(sock, SHUT_WR);
  const auto end = Clock::now() + LINGER_LIMIT;
  char dropped[READ_BUFFER_BYTES];
  for (size_t total = 0; total < LINGER_BYTES;) {
    pollfd entry{sock, POLLIN, 0};
    if (poll(&entry, 1, milliseconds_until(end)) <= 0) return;
    const ssize_t n = recv(sock, dropped, sizeof dropped, MSG_DONTWAIT);
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  const int status = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&address), &size)
                          : getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
  if (status != 0 || !describe_socket_address(address, ip, port)) {
    ip.clear();
    port = 0;
  }
}

}  // namespace

// One connection's socket as the HTTP layer's stream: reads are buffered, and
// every wait ends at the read or write timeout, at the request's deadline or
// when the server stops.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(int sock, const ConnectionLimits& limits, int stopping_fd)
      : sock_(sock), limits_(limits), stopping_fd_(stopping_fd) {}

  void begin_request() {
    deadline_ = Clock::now() + std::chrono::seconds(limits_.request_seconds);
    received_ = end_ - begin_;
    timed_out_here = headers_complete_here = headers_too_large_here = close_requested_here = false;
  }
  // The request was cut off, or its rest is to be dropped: the connection ends.
  bool failed() const { return timed_out_here || headers_too_large_here || close_requested_here; }
  bool has_buffered() const { return begin_ < end_; }

  bool is_readable() const override {
    return has_buffered() || wait(POLLIN, limits_.read_timeout_seconds * 1000);
  }
  bool is_writable() const override { return wait(POLLOUT, limits_.write_timeout_seconds * 1000); }

  ssize_t read(char* ptr, size_t size) override {
    if (!has_buffered() && !fill()) return -1;
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Waits for the socket (not for the server stopping); false on timeout or stop.
  bool wait(short events, int timeout_ms) const {
    pollfd entries[] = {{sock_, events, 0}, {stopping_fd_, POLLIN, 0}};
    return poll(entries, 2, timeout_ms) > 0 && entries[1].revents == 0 && entries[0].revents != 0;
  }

  // Reads what has arrived, waiting no longer than the read timeout and the deadline.
  bool fill() {
    if (!headers_complete_here && received_ >= MAX_HEADER_BYTES) {
      headers_too_large_here = true;
      return false;
    }
    const int left = milliseconds_until(deadline_);
    const int timeout = std::min(limits_.read_timeout_seconds * 1000, left);
    if (!wait(POLLIN, timeout)) {
      if (Clock::now() >= deadline_) timed_out_here = true;
      return false;
    }
    const ssize_t n = recv(sock_, buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    received_ += end_;
    return true;
  }

  const int sock_;
  const ConnectionLimits& limits_;
  const int stopping_fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  char buffer_[READ_BUFFER_BYTES];
  size_t begin_ = 0, end_ = 0;
  size_t received_ = 0;  // bytes of the current request received so far
};

ConnectionServer::ConnectionServer(const ConnectionLimits& limits)
    : limits_(limits),
      crowded_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      stopping_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  const size_t threads = limits_.max_connections;
  const int crowded = crowded_fd_;
  new_task_queue = [threads, crowded] { return new ConnectionPool(threads, crowded); };
  // What the Keep-Alive response header announces.
  set_keep_alive_timeout(limits_.keep_alive_seconds);
  set_keep_alive_max_count(limits_.max_requests_per_connection);
}

ConnectionServer::~ConnectionServer() {
  close(crowded_fd_);
  close(stopping_fd_);
}

int ConnectionServer::bind(const std::string& host, int port) {
  int bound = port;
  if (port == 0) {
    bound = bind_to_any_port(host);
  } else if (!bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound >= 0 && ::listen(svr_sock_, LISTEN_BACKLOG) != 0) return -1;
  return bound;
}

void ConnectionServer::stop_serving() {
  eventfd_write(stopping_fd_, 1);
  stop();
}

bool ConnectionServer::request_timed_out() { return timed_out_here; }

void ConnectionServer::headers_complete() { headers_complete_here = true; }

bool ConnectionServer::headers_too_large() { return headers_too_large_here; }

void ConnectionServer::close_after_response() { close_requested_here = true; }

bool ConnectionServer::process_and_close_socket(socket_t sock) {
  if (!serve(sock)) drain_before_closing(sock);
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return true;
}

bool ConnectionServer::serve(socket_t sock) {
  RequestStream stream(sock, limits_, stopping_fd_);
  for (size_t served = 0; served < limits_.max_requests_per_connection; ++served) {
    if (!wait_for_request(stream, served == 0)) return true;
    stream.begin_request();
    bool closed_by_client = false;
    const bool last = served + 1 == limits_.max_requests_per_connection;
    const bool answered = process_request(stream, last, closed_by_client, nullptr);
    if (stream.failed()) return false;
    if (!answered || closed_by_client) return true;
  }
  return true;
}

// Waits for the next request's first bytes: false when the connection stayed
// idle for the keep-alive time, when another connection needs the thread, or
// when the server stops.
bool ConnectionServer::wait_for_request(RequestStream& stream, bool fresh) const {
  if (stream.has_buffered()) return true;
  const auto start = Clock::now();
  const auto idle_end = start + std::chrono::seconds(limits_.keep_alive_seconds);
  const auto evictable_from = fresh ? start + FRESH_CONNECTION_GRACE : start;
  for (;;) {
    const bool evictable = Clock::now() >= evictable_from;
    pollfd entries[] = {
        {stream.socket(), POLLIN, 0}, {stopping_fd_, POLLIN, 0}, {crowded_fd_, POLLIN, 0}};
    const int timeout = milliseconds_until(evictable ? idle_end : std::min(idle_end, evictable_from));
    if (poll(entries, evictable ? 3 : 2, timeout) < 0) return false;
    if (readable(entries[0])) return true;
    if (readable(entries[1]) || (evictable && readable(entries[2]))) return false;
    if (Clock::now() >= idle_end) return false;
  }
}
