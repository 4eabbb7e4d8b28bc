// Connection routines: resolve, then walk the candidate addresses in order.
//
// Each routine holds one address list, released on every path before it
// returns, and at most one socket at a time: a socket whose attempt failed is
// closed before the next address is tried.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysutil.h"

namespace {

constexpr int LISTEN_BACKLOG = 1024;

addrinfo stream_hints(int flags) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

}  // namespace

int open_clientfd(const char *hostname, const char *port) {
    const addrinfo hints = stream_hints(AI_NUMERICSERV | AI_ADDRCONFIG);
    addrinfo *list = nullptr;
    const int code = getaddrinfo(hostname, port, &hints, &list);
    if (code != 0) {
        std::fprintf(stderr, "getaddrinfo failed (%s:%s): %s\n", hostname, port,
                     gai_strerror(code));
        return -2;
    }
    int fd = -1;
    for (const addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
        fd = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
            break;
        }
        if (close(fd) < 0) {
            std::fprintf(stderr, "open_clientfd: close failed: %s\n", std::strerror(errno));
            freeaddrinfo(list);
            return -1;
        }
        fd = -1;
    }
    freeaddrinfo(list);
    return fd;
}

int open_listenfd(const char *port) {
    const int enable = 1;
    const addrinfo hints = stream_hints(AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV);
    addrinfo *list = nullptr;
    const int code = getaddrinfo(nullptr, port, &hints, &list);
    if (code != 0) {
        std::fprintf(stderr, "getaddrinfo failed (port %s): %s\n", port, gai_strerror(code));
        return -2;
    }
    int fd = -1;
    for (const addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
        fd = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd < 0) {
            continue;
        }
        // Lets a restarted server bind a port still in TIME_WAIT; a failure
        // here does not stop the attempt.
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
        if (bind(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
            break;
        }
        if (close(fd) < 0) {
            std::fprintf(stderr, "open_listenfd close failed: %s\n", std::strerror(errno));
            freeaddrinfo(list);
            return -1;
        }
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) {
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int Open_clientfd(const char *hostname, const char *port) {
    const int fd = open_clientfd(hostname, port);
    if (fd < 0) {
        errno_error("Open_clientfd error");
    }
    return fd;
}

int Open_listenfd(const char *port) {
    const int fd = open_listenfd(port);
    if (fd < 0) {
        errno_error("Open_listenfd error");
    }
    return fd;
}
