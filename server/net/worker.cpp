/*
 * Other threads only append to the inbox under its mutex and wake the loop; drain_inbox() then
 * turns what they left into connections, finished tasks, resumed requests and, at the last, the
 * stop. Socket events and wake-ups change a connection and list its id, and write_turn() sends
 * what the turn produced. Nearly every path ends in update(), which compares the connection's
 * wishes with what the loop holds for it and closes it once done. That call may destroy the Served
 * entry, so callers must not touch the entry afterwards.
 */
#include "worker.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// The decoder's regular expressions recurse once per byte of an argument: a
// valid request line of 1024 bytes needs about 420 KiB of stack (GCC 12,
// optimised), about 1.1 MiB under the thread sanitizer and 1.4 MiB under the
// address sanitizer (see message_serialization.h). A worker's stack is a cost
// per worker, not per connection, so it leaves ample room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t WORKER_STACK_SIZE = size_t{16} << 20;
#else
// 4 << 20 is 4,194,304 bytes, more than nine times the 420 KiB measured above.
constexpr size_t WORKER_STACK_SIZE = size_t{4} << 20;
#endif

// The worker whose thread is running its tasks now, if any.
thread_local const Worker *t_running_tasks = nullptr;

}  // namespace

Worker::Worker(SessionFactory &sessions, const ConnectionLimits &limits, ServerLog &log,
               std::atomic<int> &open)
    : m_sessions(sessions), m_limits(limits), m_log(log), m_open(open), m_scratch(READ_LIMIT) {}

// Closes the sockets handed over but never taken by the thread; the others belong to their
// connections. It reads the inbox without the lock, so the thread must have been joined and no
// add() may still be running.
Worker::~Worker() {
    for (const auto &added : m_added) {
        close(added.first);
    }
}

bool Worker::start() {
    if (!m_loop.open([this](Clock::time_point now) { drain_inbox(now); })) {
        return false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, WORKER_STACK_SIZE);
    const int code = pthread_create(&m_thread, &attributes, thread_main, this);
    pthread_attr_destroy(&attributes);
    if (code != 0) {
        // pthread_create returns its error instead of setting errno, which callers of start()
        // read.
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
    m_loop.wake();
}

void Worker::post_wake(std::uint64_t id) {
    // True only on this worker's own thread while run_tasks() is looping, so the list behind
    // m_woken_by_tasks needs no lock. Another worker's task, or this thread outside its tasks,
    // goes through the inbox.
    if (t_running_tasks == this) {
        // A store's outcome waking one of this worker's own connections: it
        // goes on in this turn, for no write to the loop's eventfd.
        m_woken_by_tasks->push_back(id);
        return;
    }
    {
        MutexLock guard(m_inbox_mutex);
        m_woken.push_back(id);
    }
    m_loop.wake();
}

void Worker::post(std::function<void()> task) {
    {
        MutexLock guard(m_inbox_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_loop.wake();
}

// Keeps a bare pointer for one call: the hook must live until the turn ends and ask again for a
// later turn. A hook added twice is called twice.
void Worker::at_turn_end(TurnEnd &hook) { m_turn_ends.push_back(&hook); }

void Worker::stop() {
    // The flag is set before the wake, so the drain that the wake causes finds it.
    announce_stop();
    m_loop.wake();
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

void *Worker::thread_main(void *worker) {
    Worker &self = *static_cast<Worker *>(worker);
    // An idle worker has no connections either, so the loop may end only once the stop has begun
    // as well.
    self.m_loop.run([&self] { return self.m_stop_begun && self.m_connections.empty(); },
                    [&self] {
                        self.end_turn();
                        self.write_turn();
                    });
    return nullptr;
}

void Worker::drain_inbox(Clock::time_point now) {
    std::vector<std::pair<int, std::uint64_t>> added;
    std::vector<std::uint64_t> woken;
    std::vector<std::function<void()>> tasks;
    bool stopping = false;
    {
        // Swapping keeps the lock short and lets a task call post() or add() without deadlock;
        // what it adds waits for the next drain.
        MutexLock guard(m_inbox_mutex);
        added.swap(m_added);
        woken.swap(m_woken);
        tasks.swap(m_tasks);
        stopping = m_stopping;
    }
    for (const auto &[fd, id] : added) {
        Served served;
        served.connection =
            std::make_unique<Connection>(fd, id, m_sessions, *this, m_limits, m_metrics);
        m_metrics.open.add(1);
        update(m_connections.emplace(id, std::move(served)).first->second);
    }
    // Must come before the loop below, since tasks append to woken. Afterwards post_wake() uses
    // the inbox again, so woken cannot grow while it is being walked.
    run_tasks(tasks, woken);
    for (std::uint64_t id : woken) {
        // The connection may have closed since the wake-up was posted; its id then finds nothing
        // and is skipped.
        auto found = m_connections.find(id);
        // Once stopping, only a store's answer goes out: a table that the
        // stop's rollbacks grant answers nobody.
        if (found != m_connections.end() &&
            (!stopping || found->second.connection->awaits_store())) {
            Served &served = found->second;
            served.connection->on_woken(now);
            flush_later(served);
        }
    }
    // m_stopping stays set, so m_stop_begun keeps later drains from stopping the connections
    // again. Sockets taken in this same drain are already in the map and are stopped with the
    // rest.
    if (stopping && !m_stop_begun) {
        begin_stop(now);
    }
}

void Worker::run_tasks(std::vector<std::function<void()>> &tasks,
                       std::vector<std::uint64_t> &woken) {
    m_woken_by_tasks = &woken;
    t_running_tasks = this;
    for (const std::function<void()> &task : tasks) {
        task();
    }
    t_running_tasks = nullptr;
    m_woken_by_tasks = nullptr;
}

void Worker::end_turn() {
    std::vector<TurnEnd *> hooks;
    // A hook that asks again while being called lands in the emptied list and runs at the next
    // turn's end, leaving this loop's vector unchanged.
    hooks.swap(m_turn_ends);
    for (TurnEnd *hook : hooks) {
        hook->end_turn();
    }
}

void Worker::begin_stop(Clock::time_point now) {
    m_stop_begun = true;
    // update() may erase an entry, which would invalidate the iterator of a loop over the map. The
    // pointers stay good, because an unordered_map does not move its elements and each update()
    // erases at most its own.
    std::vector<Served *> open;
    for (auto &entry : m_connections) {
        open.push_back(&entry.second);
    }
    for (Served *served : open) {
        served->connection->stop(now);
        update(*served);
    }
}

void Worker::on_ready(Served &served, std::uint32_t events, Clock::time_point now) {
    Connection &connection = *served.connection;
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        connection.on_hang_up();  // reported even when not asked for, so never left pending
    } else {
        if ((events & EPOLLOUT) != 0) {
            connection.on_writable(now);
        }
        if ((events & (EPOLLIN | EPOLLRDHUP)) != 0) {
            // One buffer serves all the worker's connections, so its bytes last only until the
            // next read.
            connection.on_readable(m_scratch.data(), m_scratch.size(), now);
        }
    }
    flush_later(served);
}

void Worker::on_deadline(Served &served, Clock::time_point now) {
    // The timer has fired, so its id is forgotten first; otherwise arm_timer() would take an
    // unchanged deadline for one still armed.
    served.timer = EventLoop::TimerId();
    served.connection->expire(now);
    update(served);
}

void Worker::flush_later(Served &served) {
    // A connection both woken and readable in one turn is listed once, and so flushed once.
    if (!served.flush_due) {
        served.flush_due = true;
        m_flush_due.push_back(served.connection->id());
    }
}

void Worker::write_turn() {
    for (std::uint64_t id : m_flush_due) {
        const auto found = m_connections.find(id);
        if (found != m_connections.end()) {
            Served &served = found->second;
            // Cleared before update(), which may destroy the entry. The flush comes first so that
            // update() asks for EPOLLOUT according to what is left unsent.
            served.flush_due = false;
            served.connection->flush();
            update(served);
        }
    }
    m_flush_due.clear();
}

void Worker::update(Served &served) {
    Connection &connection = *served.connection;
    const std::size_t memory = connection.memory();
    // Adds only the change: going from 4096 to 1024 bytes adds -3072. The casts come before the
    // subtraction, which in unsigned arithmetic would wrap.
    m_metrics.buffer_bytes.add(static_cast<std::int64_t>(memory) -
                               static_cast<std::int64_t>(served.memory));
    served.memory = memory;
    if (connection.done()) {
        close_connection(served);
        return;
    }
    if (connection.is_broken()) {
        // Kept only for a store's answer; a failed socket would report itself for ever.
        m_loop.remove(std::exchange(served.watch, 0));
        arm_timer(served, Clock::time_point::max());
        return;
    }
    arm_timer(served, connection.deadline());
    if (!watch_socket(served)) {
        // Out of kernel memory: this connection only, ended as a failed socket.
        connection.on_hang_up();
        // Runs once more to close the connection or park it as broken; it ends there only because
        // on_hang_up() leaves the connection in one of those states.
        update(served);
    }
}

bool Worker::watch_socket(Served &served) {
    const Connection &connection = *served.connection;
    const std::uint32_t wanted = (connection.wants_input() ? EPOLLIN | EPOLLRDHUP : 0u) |
                                 (connection.wants_output() ? EPOLLOUT : 0u);
    // An existing watch is modified even when wanted is 0: the socket stays in the epoll set,
    // where hang-ups and errors are still reported.
    if (served.watch != 0) {
        return m_loop.modify(served.watch, wanted);
    }
    served.watch = m_loop.watch(connection.fd(), wanted,
                                [this, &served](std::uint32_t events, Clock::time_point now) {
                                    on_ready(served, events, now);
                                });
    return served.watch != 0;
}

void Worker::arm_timer(Served &served, Clock::time_point deadline) {
    // Most turns may leave the deadline as it was, and then the timer is not touched. A deadline
    // of max() means no timer at all.
    if (served.timer.deadline == deadline) {
        return;
    }
    m_loop.cancel(served.timer);
    served.timer = EventLoop::TimerId();
    if (deadline != Clock::time_point::max()) {
        served.timer = m_loop.add_timer(
            deadline, [this, &served](Clock::time_point now) { on_deadline(served, now); });
    }
}

void Worker::close_connection(Served &served) {
    // The watch and timer callbacks hold a reference to this entry, so both go before the erase.
    // The id and reason are copied out for the same reason.
    m_loop.remove(served.watch);
    m_loop.cancel(served.timer);
    const std::uint64_t id = served.connection->id();
    const CloseReason reason = served.connection->close_reason();
    // Takes back the figure last added, not the current memory(), so that the gauge keeps no
    // remainder.
    m_metrics.buffer_bytes.add(-static_cast<std::int64_t>(served.memory));
    m_connections.erase(id);  // closes the socket
    m_open.fetch_sub(1, std::memory_order_relaxed);
    m_metrics.open.add(-1);
    m_metrics.closed[reason].add();
    m_log.closed(id, close_reason_name(reason));
}
