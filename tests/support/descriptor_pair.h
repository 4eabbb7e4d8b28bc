// Owned descriptors and connected pairs of them (pipes, socket pairs) for
// tests of descriptor I/O.
#pragma once

#include <sys/socket.h>

#include <utility>

namespace tablekit_test {

// Owns one descriptor and closes it when destroyed; movable, not copyable.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    // Closes the descriptor now (a peer then sees end of file).
    void reset();

  private:
    int m_fd = -1;
};

// Two connected descriptors. For a pipe, first is the read end and second
// the write end; a socket pair is connected both ways.
struct FdPair {
    Fd first;
    Fd second;
};

// Throw std::runtime_error when the pair cannot be made.
FdPair make_pipe();
FdPair make_socket_pair(int type = SOCK_STREAM);

}  // namespace tablekit_test
