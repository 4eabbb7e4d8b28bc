/*
 * Asks the kernel for one end of a socket and formats it as numeric text; both public functions
 * share one helper and differ only in the system call they hand it.
 */
#include "endpoint.h"

#include <netdb.h>
#include <sys/socket.h>

namespace {

using NameCall = int (*)(int, sockaddr *, socklen_t *);

// "address:port" of the end of fd that name_of reads, "[address]:port" for IPv6.
std::string endpoint(int fd, NameCall name_of) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags keep getnameinfo from looking up names, so the caller never waits on a
    // resolver.
    if (name_of(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr *>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "";
    }
    std::string name = host;
    if (address.ss_family == AF_INET6) {
        name = "[" + name + "]";
    }
    return name + ":" + service;
}

}  // namespace

std::string local_endpoint(int fd) { return endpoint(fd, getsockname); }

std::string peer_endpoint(int fd) { return endpoint(fd, getpeername); }
