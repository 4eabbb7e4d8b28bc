#include "acceptor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

const char REFUSAL[] = "ERROR \"too many connections\"\n";
constexpr std::uint64_t LISTEN_ID = 1;
constexpr std::uint64_t STOP_ID = 2;
constexpr auto TICK = std::chrono::seconds(1);
// How long the listening socket goes unwatched when no descriptor can be had
// for a refusal: short for a waiting client, long for a spinning loop.
constexpr auto SHORTAGE_PAUSE = std::chrono::milliseconds(50);

// Errors of accept that concern one pending connection or a passing
// shortage, not the listening socket.
bool is_transient_accept_error(int error) {
    return error != EBADF && error != EINVAL && error != ENOTSOCK && error != EFAULT;
}

int accept_one(int listen_fd) {
    return accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::max<long long>(0, left) + 1);  // never wake just before
}

}  // namespace

Acceptor::Acceptor(int listen_fd, int stop_fd, ServerLog &log, Calls calls, AcceptMetrics *metrics)
    : m_listen_fd(listen_fd),
      m_stop_fd(stop_fd),
      m_log(log),
      m_calls(std::move(calls)),
      m_metrics(metrics) {}

Acceptor::~Acceptor() {
    if (m_epoll >= 0) {
        close(m_epoll);
    }
    if (m_reserve_fd >= 0) {
        close(m_reserve_fd);
    }
}

bool Acceptor::open() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0) {
        return false;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = STOP_ID;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_stop_fd, &event) != 0) {
        return false;
    }
    event.data.u64 = LISTEN_ID;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen_fd, &event) != 0) {
        return false;
    }
    m_reserve_fd = open_reserve();
    return true;
}

int Acceptor::run() {
    auto next_tick = Clock::now() + TICK;
    for (;;) {
        const auto now = Clock::now();
        const auto wake = m_paused ? std::min(next_tick, m_resume) : next_tick;
        epoll_event events[2];
        const int count = epoll_wait(m_epoll, events, 2, milliseconds_until(wake, now));
        bool pending = false;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == STOP_ID) {
                return 0;
            }
            pending = true;
        }
        if (m_paused && Clock::now() >= m_resume) {
            watch_listener(true);
            pending = true;
        }
        const Turn turn = pending ? accept_pending() : Turn::drained;
        if (turn == Turn::failed) {
            return 1;
        }
        if (turn == Turn::pause) {
            watch_listener(false);
        }
        if (Clock::now() >= next_tick) {
            if (!m_calls.tick()) {
                return 1;
            }
            next_tick = Clock::now() + TICK;
        }
    }
}

Acceptor::Turn Acceptor::accept_pending() {
    if (m_reserve_fd < 0) {
        // Lost to another thread: take it back, if a descriptor came free,
        // before a client takes the last one.
        m_reserve_fd = open_reserve();
    }
    for (;;) {
        const int fd = accept_one(m_listen_fd);
        if (fd >= 0) {
            if (m_calls.full()) {
                refuse(fd);
                m_log.refused_for_cap();
                if (m_metrics != nullptr) {
                    m_metrics->refused_cap.add();
                }
            } else {
                m_calls.admit(fd);
            }
            continue;
        }
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
            // Also when none is pending: accept takes a descriptor first.
            if (m_reserve_fd < 0) {
                return Turn::pause;  // rather than spin on the socket
            }
            const bool refused = refuse_with_reserve();
            if (m_reserve_fd < 0) {
                return Turn::pause;
            }
            if (!refused) {
                return Turn::drained;
            }
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return Turn::drained;
        }
        if (!is_transient_accept_error(error)) {
            m_log.line(std::string("accept: ") + std::strerror(error), LogLevel::error);
            return Turn::failed;
        }
        if (error == ENOBUFS || error == ENOMEM) {
            return Turn::pause;  // short of kernel memory: the same pause
        }
    }
}

bool Acceptor::refuse_with_reserve() {
    close(m_reserve_fd);
    const int fd = accept_one(m_listen_fd);
    if (fd >= 0) {
        refuse(fd);
        m_log.refused_for_descriptors();
        if (m_metrics != nullptr) {
            m_metrics->refused_descriptors.add();
        }
    }
    // Another thread may have taken the slot meanwhile, and with it the reserve.
    m_reserve_fd = open_reserve();
    return fd >= 0;
}

void Acceptor::refuse(int fd) {
    // The socket is new, so its buffer has room for the line: one send is enough.
    [[maybe_unused]] ssize_t sent = send(fd, REFUSAL, sizeof REFUSAL - 1, MSG_NOSIGNAL);
    // What the client had sent would make close() reset the connection and
    // could discard the line before the client reads it, so read that; but
    // no more, for a client that keeps sending would hold the loop.
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == 0) {
        char ignored[16384];
        while (queued > 0) {
            const ssize_t got = recv(fd, ignored, std::min(sizeof ignored, std::size_t(queued)), 0);
            if (got <= 0) {
                break;
            }
            queued -= static_cast<int>(got);
        }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

void Acceptor::watch_listener(bool on) {
    epoll_event event{};
    event.events = on ? std::uint32_t{EPOLLIN} : 0;
    event.data.u64 = LISTEN_ID;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listen_fd, &event);
    m_paused = !on;
    if (!on) {
        m_resume = Clock::now() + SHORTAGE_PAUSE;
    }
}
