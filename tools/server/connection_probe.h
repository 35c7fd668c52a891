// Notices a client that has gone away while its response waits for audio.
// The HTTP layer does not hand its socket to handlers, so the socket is found
// by its two addresses; it stays this connection's until the response ends.
#pragma once

#include <sys/socket.h>

#include <string>

// The address and port of a socket address, IPv4 or IPv6; false for other families.
bool describe_socket_address(const sockaddr_storage& address, std::string& host, int& port);

class ConnectionProbe {
 public:
  // The socket of the connection between these addresses (the request's own).
  ConnectionProbe(const std::string& remote_addr, int remote_port, int local_port);

  // True once the client closed or reset the connection. False when the
  // socket was not found: a client that left is then noticed on the next write.
  bool client_left() const;

 private:
  int socket_ = -1;
};
