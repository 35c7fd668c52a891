// How kelm-server's listening socket is set up: a port already taken by
// another server is refused unless ports are shared on purpose.
#pragma once

#include <string>

#include <httplib.h>

// Socket options for the listening socket: SO_REUSEADDR (a restart binds at
// once after connections in TIME_WAIT), and SO_REUSEPORT only when `share_port`.
httplib::SocketOptions listen_socket_options(bool share_port);

// True when binding host:port fails because something else listens there.
bool port_is_taken(const std::string& host, int port);
