// Connection routines: resolve, then walk the candidate addresses in order.
//
// Each routine holds one address list, released on every path before it
// returns, and at most one socket at a time: a socket whose attempt failed is
// closed before the next address is tried. reserve_standard_fds lives here
// too: a client calls it just before it connects.
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "sysutil.h"

namespace {

constexpr int LISTEN_BACKLOG = 1024;
constexpr unsigned long HIGHEST_PORT = 65535;

// True when port is one or more decimal digits (leading zeros allowed) whose
// value lies from lowest to 65535. The resolver alone would take a sign or
// leading white space and reduce a larger number modulo 65536, so a mistyped
// port would reach some other service.
bool is_port_number(const char *port, unsigned long lowest) {
    unsigned long value = 0;
    const char *c = port;
    for (; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + static_cast<unsigned long>(*c - '0');
        if (value > HIGHEST_PORT) {
            return false;
        }
    }
    return c != port && *c == '\0' && value >= lowest;
}

addrinfo stream_hints(int flags) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// Walks the address list in order, giving each entry a socket of its own and
// handing it to attempt (a connect or a bind). Returns the first socket that
// attempt accepts, or -1 when none does. A failed attempt's socket is closed
// before the next entry; when that close fails, the line close_failure and the
// platform's text go to standard error and the walk stops with -1.
template <typename Attempt>
int first_accepted_socket(const addrinfo *list, Attempt attempt, const char *close_failure) {
    for (const addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
        const int fd = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (attempt(fd, *entry)) {
            return fd;
        }
        if (close(fd) < 0) {
            std::fprintf(stderr, "%s%s\n", close_failure, std::strerror(errno));
            return -1;
        }
    }
    return -1;
}

}  // namespace

int open_clientfd(const char *hostname, const char *port) {
    const addrinfo hints = stream_hints(AI_NUMERICSERV | AI_ADDRCONFIG);
    addrinfo *list = nullptr;
    const int code =
        is_port_number(port, 1) ? getaddrinfo(hostname, port, &hints, &list) : EAI_SERVICE;
    if (code != 0) {
        std::fprintf(stderr, "getaddrinfo failed (%s:%s): %s\n", hostname, port,
                     gai_strerror(code));
        return -2;
    }
    const int fd = first_accepted_socket(
        list,
        [](int candidate, const addrinfo &entry) {
            return connect(candidate, entry.ai_addr, entry.ai_addrlen) == 0;
        },
        "open_clientfd: close failed: ");
    freeaddrinfo(list);
    return fd;
}

int open_listenfd(const char *port) {
    const addrinfo hints = stream_hints(AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV);
    addrinfo *list = nullptr;
    // Port 0 asks the system for any free port.
    const int code =
        is_port_number(port, 0) ? getaddrinfo(nullptr, port, &hints, &list) : EAI_SERVICE;
    if (code != 0) {
        std::fprintf(stderr, "getaddrinfo failed (port %s): %s\n", port, gai_strerror(code));
        return -2;
    }
    const int fd = first_accepted_socket(
        list,
        [](int candidate, const addrinfo &entry) {
            // Lets a restarted server bind a port still in TIME_WAIT; a failure
            // here does not stop the attempt.
            const int enable = 1;
            (void)setsockopt(candidate, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable);
            return bind(candidate, entry.ai_addr, entry.ai_addrlen) == 0;
        },
        "open_listenfd close failed: ");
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

int reserve_standard_fds() {
    static const int stand_in_flags[] = {O_WRONLY, O_RDONLY, O_RDONLY};
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lower numbers are open by now, so open() takes this one.
        const int stand_in = open("/dev/null", stand_in_flags[fd]);
        if (stand_in < 0) {
            return -1;
        }
        assert(stand_in == fd);
    }
    return 0;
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
