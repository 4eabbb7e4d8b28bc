// Acceptor: the loop of table_server's main thread, which takes new
// connections off the listening socket.
//
// It waits in epoll for the listening socket and for a stop descriptor,
// hands each new connection to the server, and refuses one past the cap with
// one ERROR line. When the process is out of descriptors it refuses the same
// way with a descriptor kept in reserve, so that a pending client is never
// left hanging. Another thread may take the reserve's slot while it is free
// (SQLite and libpq open files too): then the acceptor stops watching the
// listening socket for a short while instead of spinning on it, and takes
// the reserve back once a descriptor is free. A refusal never blocks and
// reads no more than the client had sent, so a client that keeps sending
// cannot hold the acceptor, nor the stop.
//
// Threads: everything from the one thread that runs it.
#pragma once

#include <chrono>
#include <functional>

#include "connection_metrics.h"
#include "server_log.h"

class Acceptor {
  public:
    struct Calls {
        // True when one more connection would pass the cap.
        std::function<bool()> full;
        // Takes a new connected non-blocking socket, which it then owns.
        std::function<void(int fd)> admit;
        // Called about once a second; false when the server must stop.
        std::function<bool()> tick;
    };

    // listen_fd: a non-blocking listening socket; stop_fd: becomes readable
    // when the server is to stop (a signalfd, an eventfd). Neither is owned.
    // Refusals are counted into metrics when given, which must outlive it.
    Acceptor(int listen_fd, int stop_fd, ServerLog &log, Calls calls,
             AcceptMetrics *metrics = nullptr);
    ~Acceptor();
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    // Makes the epoll instance and takes the reserve descriptor (which may be
    // missing, to be taken later). False with errno set when epoll fails.
    bool open();
    // Serves until stop_fd is readable (returns 0), or until accepting fails
    // for good (after a line on the log) or tick is false (returns 1). Precondition: open() was true.
    int run();

  private:
    enum class Turn { drained, pause, failed };

    // Accepts, admits or refuses every pending connection.
    Turn accept_pending();
    // Out of descriptors: refuses one pending connection with the reserve's
    // descriptor and takes the reserve again, which may fail. False when no
    // connection was pending. Precondition: the reserve is held.
    bool refuse_with_reserve();
    void refuse(int fd);
    // Watches the listening socket again, or stops watching it for a while.
    void watch_listener(bool on);

    const int m_listen_fd;
    const int m_stop_fd;
    ServerLog &m_log;
    const Calls m_calls;
    AcceptMetrics *const m_metrics;
    int m_epoll = -1;
    int m_reserve_fd = -1;  // closed to make room for one refusal when out of descriptors
    bool m_paused = false;  // the listening socket is not watched until m_resume
    std::chrono::steady_clock::time_point m_resume;
};
