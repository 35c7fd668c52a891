/*
 * Finds the descriptor of one of the process's own connections and later asks the kernel whether
 * its peer has closed. The constructor walks /proc/self/fd and keeps the first socket whose
 * addresses match; client_left() then polls that descriptor. The descriptor is borrowed: it is not
 * closed here, and the probe must not outlive the connection, since the number can be reused.
 */
#include "server/connection_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

bool describe_socket_address(const sockaddr_storage& address, std::string& host, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else {
    // For other families host and port are left as they were.
    return false;
  }
  host = text;
  return true;
}

namespace {

// Hosts are compared as text, so remote_addr must be spelled as inet_ntop() writes it. Descriptors
// that are not connected sockets, such as files or a listening socket, fail one of the earlier
// calls and are passed over.
bool connects(int fd, const std::string& remote_addr, int remote_port, int local_port) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  sockaddr_storage peer{}, local{};
  socklen_t peer_size = sizeof peer, local_size = sizeof local;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0)
    return false;
  std::string peer_host, local_host;
  int peer_port = 0, own_port = 0;
  return describe_socket_address(peer, peer_host, peer_port) &&
         describe_socket_address(local, local_host, own_port) &&
         peer_host == remote_addr && peer_port == remote_port && own_port == local_port;
}

}  // namespace

ConnectionProbe::ConnectionProbe(const std::string& remote_addr, int remote_port, int local_port) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* entry = readdir(fds)) {
    // Skips "." and "..", which atoi() would turn into descriptor 0.
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The listing includes the descriptor opened to read it, which is left out.
    if (fd != dirfd(fds) && connects(fd, remote_addr, remote_port, local_port)) {
      socket_ = fd;
      break;
    }
  }
  closedir(fds);
}

bool ConnectionProbe::client_left() const {
  if (socket_ < 0) return false;
  // POLLRDHUP has to be requested, while POLLHUP and POLLERR are reported regardless. The zero
  // timeout makes this a check that does not block, and a client that shuts down only its sending
  // side counts as gone too.
  pollfd probe{socket_, POLLRDHUP, 0};
  return poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}
