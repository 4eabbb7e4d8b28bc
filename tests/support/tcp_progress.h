// How far a server on this host has read a TCP connection that another
// process (a program under test) made to it, from the kernel's socket
// diagnostics (sock_diag netlink), for tests that must know a request has
// reached the server before they go on. Any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tablekit_test {

// Waits until the server listening on port has read at least count bytes of
// what process pid sent on its connection to that port: the client's
// requests are in the server's hands, not in a socket buffer. False when that
// is not seen within the limit, also when pid has no such connection or the
// kernel gives no socket diagnostics. Precondition: pid has one connection to
// the port.
bool wait_until_server_read(pid_t pid, const std::string &port, std::uint64_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tablekit_test
