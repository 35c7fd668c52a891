/*
 * Sets the options of a listening socket and tests, by a trial bind, whether a port is in use.
 */
#include "server/listen_socket.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

void enable(int socket, int option) {
  const int yes = 1;
  setsockopt(socket, SOL_SOCKET, option, &yes, sizeof yes);
}

}  // namespace

httplib::SocketOptions listen_socket_options(bool share_port) {
  return [share_port](socket_t socket) {
    enable(socket, SO_REUSEADDR);
    if (share_port) enable(socket, SO_REUSEPORT);
  };
}

bool port_is_taken(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // A host that does not resolve counts as not taken.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool taken = false;
  for (const addrinfo* a = found; a && !taken; a = a->ai_next) {
    const int probe = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (probe < 0) continue;
    // Without SO_REUSEPORT here, a port that other servers share also counts as taken.
    enable(probe, SO_REUSEADDR);
    // errno is read before close() can change it; other bind failures, such as EACCES, do not
    // count as taken.
    taken = bind(probe, a->ai_addr, a->ai_addrlen) != 0 && errno == EADDRINUSE;
    close(probe);
  }
  freeaddrinfo(found);
  return taken;
}
