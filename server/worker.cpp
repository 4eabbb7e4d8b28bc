#include "worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The decoder's regular expressions recurse once per byte of an argument: a
// valid request line of 1024 bytes needs about 420 KiB of stack (GCC 12,
// optimised), about 1.1 MiB under the thread sanitizer and 1.4 MiB under the
// address sanitizer (see message_serialization.h). A worker's stack is a cost
// per worker, not per connection, so it leaves ample room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t WORKER_STACK_SIZE = size_t{16} << 20;
#else
constexpr size_t WORKER_STACK_SIZE = size_t{4} << 20;
#endif

constexpr int MAX_EVENTS = 256;
constexpr std::uint64_t INBOX_ID = 0;  // connection ids start at 1

}  // namespace

Worker::Worker(SessionFactory &sessions, const ConnectionLimits &limits, ServerLog &log,
               std::atomic<int> &open)
    : m_sessions(sessions), m_limits(limits), m_log(log), m_open(open), m_scratch(READ_LIMIT) {}

Worker::~Worker() {
    if (m_epoll >= 0) {
        close(m_epoll);
    }
    if (m_inbox_event >= 0) {
        close(m_inbox_event);
    }
    for (const auto &added : m_added) {
        close(added.first);
    }
}

bool Worker::start() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_inbox_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_inbox_event < 0) {
        return false;
    }
    epoll_event inbox{};
    inbox.events = EPOLLIN;
    inbox.data.u64 = INBOX_ID;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_inbox_event, &inbox) != 0) {
        return false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE);
    const int code = pthread_create(&m_thread, &attributes, thread_main, this);
    pthread_attr_destroy(&attributes);
    if (code != 0) {
        errno = code;
        return false;
    }
    m_started = true;
    return true;
}

void Worker::add(int fd, std::uint64_t id) {
    {
        MutexLock guard(m_inbox_mutex);
        m_added.emplace_back(fd, id);
    }
    notify();
}

void Worker::post_wake(std::uint64_t id) {
    {
        MutexLock guard(m_inbox_mutex);
        m_woken.push_back(id);
    }
    notify();
}

void Worker::stop() {
    announce_stop();
    notify();
}

void Worker::announce_stop() {
    MutexLock guard(m_inbox_mutex);
    m_stopping = true;
}

void Worker::join() {
    if (m_started) {
        pthread_join(m_thread, nullptr);
        m_started = false;
    }
}

void Worker::notify() {
    const std::uint64_t one = 1;
    // A full counter still wakes the loop, so a failed write loses nothing.
    [[maybe_unused]] ssize_t written = write(m_inbox_event, &one, sizeof one);
}

void *Worker::thread_main(void *worker) {
    static_cast<Worker *>(worker)->run();
    return nullptr;
}

void Worker::run() {
    epoll_event events[MAX_EVENTS];
    while (!m_stop_begun || !m_connections.empty()) {
        const int count = epoll_wait(m_epoll, events, MAX_EVENTS, wait_limit_ms(Clock::now()));
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == INBOX_ID) {
                drain_inbox(now);
            } else {
                on_event(events[i].data.u64, events[i].events, now);
            }
        }
        expire_deadlines(now);
    }
}

void Worker::drain_inbox(Clock::time_point now) {
    std::uint64_t counter = 0;
    [[maybe_unused]] ssize_t got = read(m_inbox_event, &counter, sizeof counter);
    std::vector<std::pair<int, std::uint64_t>> added;
    std::vector<std::uint64_t> woken;
    bool stopping = false;
    {
        MutexLock guard(m_inbox_mutex);
        added.swap(m_added);
        woken.swap(m_woken);
        stopping = m_stopping;
    }
    for (const auto &[fd, id] : added) {
        auto connection = std::make_unique<Connection>(fd, id, m_sessions, *this, m_limits);
        Connection &added_connection = *connection;
        m_connections.emplace(id, std::move(connection));
        update(added_connection);
    }
    for (std::uint64_t id : woken) {
        auto found = m_connections.find(id);
        // Once stopping, only a store's answer goes out: a table that the
        // stop's rollbacks grant answers nobody.
        if (found != m_connections.end() && (!stopping || found->second->awaits_store())) {
            Connection &connection = *found->second;
            connection.on_woken(now);
            update(connection);
        }
    }
    if (stopping && !m_stop_begun) {
        begin_stop(now);
    }
}

void Worker::begin_stop(Clock::time_point now) {
    m_stop_begun = true;
    std::vector<Connection *> open;
    for (auto &entry : m_connections) {
        open.push_back(entry.second.get());
    }
    for (Connection *connection : open) {
        connection->stop(now);
        update(*connection);
    }
}

void Worker::on_event(std::uint64_t id, std::uint32_t events, Clock::time_point now) {
    auto found = m_connections.find(id);
    if (found == m_connections.end()) {
        return;
    }
    Connection &connection = *found->second;
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        connection.on_hang_up();  // reported even when not asked for, so never left pending
    } else {
        if ((events & EPOLLOUT) != 0) {
            connection.on_writable(now);
        }
        if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) {
            connection.on_readable(m_scratch.data(), m_scratch.size(), now);
        }
    }
    update(connection);
}

void Worker::update(Connection &connection) {
    if (connection.done()) {
        close_connection(connection);
        return;
    }
    auto armed = m_armed.find(connection.id());
    if (connection.is_broken()) {
        // Kept only for a store's answer; a failed socket would report itself for ever.
        if (armed != m_armed.end()) {
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, connection.fd(), nullptr);
            m_armed.erase(armed);
        }
        m_timed.erase(&connection);
        return;
    }
    if (connection.deadline() != Clock::time_point::max()) {
        m_timed.insert(&connection);
    } else {
        m_timed.erase(&connection);
    }
    const std::uint32_t wanted = (connection.wants_input() ? EPOLLIN | EPOLLRDHUP : 0u) |
                                 (connection.wants_output() ? EPOLLOUT : 0u);
    if (armed != m_armed.end() && armed->second == wanted) {
        return;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = connection.id();
    const int operation = armed == m_armed.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(m_epoll, operation, connection.fd(), &event) != 0) {
        // Out of kernel memory: this connection only, ended as a failed socket.
        connection.on_hang_up();
        update(connection);
        return;
    }
    m_armed[connection.id()] = wanted;
}

void Worker::close_connection(Connection &connection) {
    const std::uint64_t id = connection.id();
    m_timed.erase(&connection);
    m_armed.erase(id);
    m_connections.erase(id);  // closes the socket, which leaves the epoll set
    m_open.fetch_sub(1, std::memory_order_relaxed);
    m_log.closed(id);
}

void Worker::expire_deadlines(Clock::time_point now) {
    std::vector<Connection *> expired;
    for (Connection *connection : m_timed) {
        if (connection->deadline() <= now) {
            expired.push_back(connection);
        }
    }
    for (Connection *connection : expired) {
        connection->expire(now);
        update(*connection);
    }
}

int Worker::wait_limit_ms(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    for (const Connection *connection : m_timed) {
        next = std::min(next, connection->deadline());
    }
    if (next == Clock::time_point::max()) {
        return -1;
    }
    if (next <= now) {
        return 0;
    }
    // Rounded up, so that the loop never wakes just before a deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(wait, 60 * 1000));
}
