/*
 * Runs socket waits, posted work and blocking jobs around one event loop thread. A suspended wait
 * is linked into the loop's list, its descriptor watched and a timer set; readiness, the timer or
 * a cut of its limit then leads to finish(), which resumes the coroutine. Other threads reach the
 * loop through a mutex-guarded vector and a wake, and the job threads hand a finished coroutine
 * back the same way. Without a loop, a wait is done in place with poll and its coroutine never
 * suspends.
 */
#include "pg_loop.h"

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "pg_connection.h"

namespace {

using Clock = PgLoop::Clock;

}  // namespace

Clock::time_point pg_end_of(const PgLimit *limit, Clock::time_point bound) {
    return limit != nullptr ? std::min(limit->end(), bound) : bound;
}

bool pg_wait_in_place(int fd, bool for_output, const PgLimit *limit, Clock::time_point bound) {
    const short events = static_cast<short>(for_output ? POLLIN | POLLOUT : POLLIN);
    for (;;) {
        // Worked out anew on each turn, since a cut may have changed the limit's end while poll
        // slept.
        const Clock::time_point end = pg_end_of(limit, bound);
        int wait_ms = -1;
        if (end != Clock::time_point::max()) {
            // Rounds up: with 0.4 ms left, rounding down would give 0 and report the end too
            // early. A wait beyond INT_MAX ms is capped, and the next turn waits for the rest.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        // poll ignores an entry with a negative descriptor and leaves its revents 0, so a pause or
        // a null limit needs no case of its own, and limit is not null wherever ready[1] has
        // fired.
        pollfd ready[2] = {{fd, events, 0}, {limit != nullptr ? limit->fd() : -1, POLLIN, 0}};
        if (poll(ready, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready[1].revents != 0) limit->clear();
        if (ready[0].revents != 0) return true;
    }
}

PgLoop::PgLoop() {
    if (!m_events.open([this](Clock::time_point) { take_posts(); })) {
        throw std::system_error(errno, std::generic_category(), "cannot make the store's loop");
    }
    for (std::size_t i = 0; i < APART_THREADS; ++i) {
        m_job_threads.emplace_back([this] { run_jobs(); });
    }
}

PgLoop::~PgLoop() {
    {
        MutexLock guard(m_jobs_mutex);
        // Set under the mutex, so that a thread between testing the flag and starting to wait
        // cannot miss the notification.
        m_jobs_end = true;
        m_job_added.notify_all();
    }
    for (std::thread &thread : m_job_threads) thread.join();
}

void PgLoop::Apart::await_suspend(std::coroutine_handle<> waiter) {
    PgLoop &loop = *m_loop;
    MutexLock guard(loop.m_jobs_mutex);
    // Posting comes last in the job: once the loop's thread resumes the waiter, this awaitable may
    // be gone with its coroutine. A throw is kept in m_error, since it must not escape into the
    // job thread.
    loop.m_jobs.push_back([this, waiter] {
        try {
            m_job();
        } catch (...) {
            m_error = std::current_exception();
        }
        m_loop->post([waiter] { waiter.resume(); });
    });
    loop.m_job_added.notify_one();
}

void PgLoop::run_jobs() {
    MutexLock lock(m_jobs_mutex);
    for (;;) {
        while (m_jobs.empty() && !m_jobs_end) m_job_added.wait(m_jobs_mutex);
        // The queue is empty here only when m_jobs_end is set, so jobs already queued still run
        // before the thread ends.
        if (m_jobs.empty()) return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

void PgLoop::run(const std::function<bool()> &finished) { m_events.run(finished); }

void PgLoop::post(std::function<void()> work) {
    {
        MutexLock guard(m_mutex);
        m_posts.push_back(std::move(work));
    }
    m_events.wake();
}

void PgLoop::take_posts() {
    std::vector<std::function<void()>> posts;
    {
        MutexLock guard(m_mutex);
        // Taking the whole batch lets the work run without the mutex, so it may itself call
        // post(); what it adds waits for a later call.
        posts.swap(m_posts);
    }
    for (auto &work : posts) work();
}

void PgLoop::watch_cuts(const PgLimit &limit) {
    const EventLoop::WatchId watch =
        m_events.watch(limit.fd(), EPOLLIN, [this, &limit](std::uint32_t, Clock::time_point) {
            // Cleared before the ends are read: the other order could wipe the signal of a cut
            // that came after the reading.
            limit.clear();
            recheck_waits();
        });
    if (watch == 0) throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void PgLoop::recheck_waits() {
    const Clock::time_point now = Clock::now();
    // A finished wait resumes a coroutine, which may begin or end other
    // waits, but none of those due: each belongs to a coroutine suspended
    // in it, whose connection stays until it is resumed.
    std::vector<PgSocketWait *> due;
    // Due waits are only collected here, because finish() unlinks a wait and may destroy it, which
    // would break the walk along m_next.
    for (PgSocketWait *wait = m_waits; wait != nullptr; wait = wait->m_next) {
        if (wait->end() <= now) {
            due.push_back(wait);
        } else {
            wait->arm_timer();
        }
    }
    for (PgSocketWait *wait : due) wait->finish(false);
}

bool PgSocketWait::Ready::await_ready() {
    PgSocketWait &socket = *m_socket;
    if (socket.m_loop != nullptr) return false;
    socket.m_ok = pg_wait_in_place(m_fd, m_for_output, m_limit, m_bound);
    return true;
}

void PgSocketWait::Ready::await_suspend(std::coroutine_handle<> waiter) {
    PgSocketWait &socket = *m_socket;
    socket.m_waiter = waiter;
    socket.m_limit = m_limit;
    socket.m_bound = m_bound;
    socket.m_wanted = m_for_output ? EPOLLIN | EPOLLOUT : EPOLLIN;
    socket.m_ok = false;
    socket.m_spoke_unasked = false;
    socket.link();
    if (m_fd >= 0) socket.watch(m_fd, socket.m_wanted);
    socket.arm_timer();
}

PgSocketWait::Clock::time_point PgSocketWait::end() const { return pg_end_of(m_limit, m_bound); }

void PgSocketWait::link() {
    m_prev = nullptr;
    m_next = m_loop->m_waits;
    if (m_next != nullptr) m_next->m_prev = this;
    m_loop->m_waits = this;
}

void PgSocketWait::unlink() {
    (m_prev != nullptr ? m_prev->m_next : m_loop->m_waits) = m_next;
    if (m_next != nullptr) m_next->m_prev = m_prev;
    m_next = m_prev = nullptr;
}

void PgSocketWait::watch(int fd, std::uint32_t events) {
    EventLoop &loop = m_loop->events();
    if (fd != m_fd) {
        // Connecting may move to another socket; the old one is closed, or
        // about to be.
        unwatch();
        m_watch = loop.watch(fd, events, [this](std::uint32_t ready, Clock::time_point) {
            on_ready(ready);
        });
        // m_fd is still -1 here, so the next wait tries to register again.
        if (m_watch == 0) return;  // the timer ends the wait
        m_fd = fd;
        m_events = events;
    } else if (events != m_events && loop.modify(m_watch, events)) {
        m_events = events;
    }
}

void PgSocketWait::arm_timer() {
    EventLoop &loop = m_loop->events();
    const Clock::time_point due = end();
    if (due == m_timer.deadline) return;
    loop.cancel(m_timer);
    m_timer = {};
    if (due == Clock::time_point::max()) return;
    m_timer = loop.add_timer(due, [this](Clock::time_point now) {
        // The fired timer is forgotten first, so that arm_timer() does not take it for one still
        // pending. The end is then asked again, and a wait whose end now lies later gets a new
        // timer.
        m_timer = {};
        if (end() <= now) {
            finish(false);
        } else {
            arm_timer();
        }
    });
}

void PgSocketWait::on_ready(std::uint32_t events) {
    if (!m_waiter) {
        // Level-triggered: unread input, or the end of the stream, would
        // wake the loop every turn. Nothing reads it until the next call,
        // which looks at it first and watches again.
        m_spoke_unasked = true;
        unwatch();
        return;
    }
    // epoll reports EPOLLHUP and EPOLLERR unasked, and they end the wait as ready. EPOLLOUT alone
    // does not end a wait for input, which can occur if the watch could not be set back to input.
    if ((events & (m_wanted | EPOLLHUP | EPOLLERR)) == 0) return;
    finish(true);
}

void PgSocketWait::finish(bool ok) {
    unlink();
    m_loop->events().cancel(m_timer);
    m_timer = {};
    // Output waits are rare: the watch goes back to input alone, which costs
    // nothing while the socket is quiet.
    if (m_events & EPOLLOUT && m_loop->events().modify(m_watch, EPOLLIN)) m_events = EPOLLIN;
    m_ok = ok;
    // m_waiter is emptied before the resume, because the coroutine may start its next wait on this
    // same object at once.
    std::exchange(m_waiter, {}).resume();
}

void PgSocketWait::forget() {
    if (m_loop == nullptr) return;
    // A call that waits owns its connection, which is closed only once the
    // call has ended; a wait abandoned here would never be resumed.
    assert(!m_waiter);
    unwatch();
}

void PgSocketWait::unwatch() {
    m_loop->events().remove(m_watch);
    m_watch = 0;
    // With -1 here the next watch() registers afresh, even if a new socket gets the same
    // descriptor number.
    m_fd = -1;
    m_events = 0;
}
