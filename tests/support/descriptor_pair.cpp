/*
 * Makes pipes and Unix socket pairs and hands both ends to owners that close them. The ends are
 * close-on-exec, so a program started by exec does not keep one open and hold back end of file.
 */
#include "descriptor_pair.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tablekit_test {

Fd &Fd::operator=(Fd &&other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, or it would leak when overwritten.
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void Fd::reset() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

FdPair make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return FdPair{Fd(fds[0]), Fd(fds[1])};
}

FdPair make_socket_pair(int type) {
    int fds[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) < 0) {
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    return FdPair{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace tablekit_test
