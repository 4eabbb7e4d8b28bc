// The names of a socket's two ends, as the log and the listener print them.
#pragma once

#include <string>

// "address:port" of the socket's local end ("[address]:port" for IPv6), the
// port being the one actually bound; empty when it cannot be read.
std::string local_endpoint(int fd);

// The same for the remote end of a connected socket.
std::string peer_endpoint(int fd);
