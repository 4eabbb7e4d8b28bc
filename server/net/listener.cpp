#include "listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The kernel caps this at net.core.somaxconn; asking high lets a burst of
// short-lived clients queue instead of being refused.
constexpr int LISTEN_BACKLOG = 4096;

// A socket bound and listening at the one address, or -1 with errno set.
int listen_at(const addrinfo &address) {
    int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bind(fd, address.ai_addr, address.ai_addrlen) == 0 && listen(fd, LISTEN_BACKLOG) == 0) {
        return fd;
    }
    int failure = errno;
    close(fd);
    errno = failure;
    return -1;
}

}  // namespace

int open_listener(const std::string &address, const std::string &port, std::string &error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    int code = getaddrinfo(address.c_str(), port.c_str(), &hints, &found);
    if (code != 0) {
        error = "bad address " + address + " or port " + port + ": " + gai_strerror(code);
        return -1;
    }
    int fd = -1;
    int failure = 0;
    for (addrinfo *candidate = found; candidate != nullptr && fd < 0;
         candidate = candidate->ai_next) {
        fd = listen_at(*candidate);
        failure = errno;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot listen on " + address + " port " + port + ": " + std::strerror(failure);
    }
    return fd;
}
