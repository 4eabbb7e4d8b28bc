// PgLoop: the one thread's event loop that drives every connection of a
// PostgreSQL store, and PgSocketWait, where a connection's call waits for
// its socket: suspended on that loop, or in place (poll) for a connection
// without one (the start, the dump, tests).
//
// A call that waits on the loop is a suspended coroutine (Task), resumed by
// the loop when its socket is ready, when its time is up, or when its
// PgLimit is cut from another thread; so one thread serves any number of
// connections, and no thread waits for PostgreSQL. A connection's socket
// stays watched between its calls, so a call costs no epoll_ctl unless it
// must wait to write. What may block in the C library (a connect looks up
// the host's name and reads the password file) is handed to a few threads
// of the loop's own (apart()), so that it never holds up the loop.
//
// Threads: post() from any thread; everything else on the loop's thread
// (or, for a PgSocketWait without a loop, the thread that uses it).
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "mutex.h"

class PgLimit;
class PgSocketWait;

// Waits in the calling thread until fd (none when negative) is readable, or
// writable too with for_output, or until the end (the limit's, or bound
// when earlier; limit may be null) has passed; a cut of the limit wakes it
// to look at the new end. False once the end has passed or poll failed.
bool pg_wait_in_place(int fd, bool for_output, const PgLimit *limit,
                      std::chrono::steady_clock::time_point bound);

// The earlier end: the limit's (limit may be null), or bound.
std::chrono::steady_clock::time_point pg_end_of(const PgLimit *limit,
                                                std::chrono::steady_clock::time_point bound);

class PgLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // Threads that run what apart() is given: connects at once, beyond which
    // they wait in turn.
    static constexpr std::size_t APART_THREADS = 2;

    // Makes the loop and starts its threads for apart(). Throws
    // std::system_error when its descriptors or threads cannot be made.
    PgLoop();
    // Ends the threads of apart(), after the jobs they run. Precondition:
    // the loop runs no more, and no coroutine awaits apart().
    ~PgLoop();
    PgLoop(const PgLoop &) = delete;
    PgLoop &operator=(const PgLoop &) = delete;

    // Runs the loop in the calling thread, which becomes the loop's, until
    // finished() (asked after each turn) is true.
    void run(const std::function<bool()> &finished);
    // Any thread: runs work on the loop's thread soon. Work posted by one
    // thread runs in the order posted.
    void post(std::function<void()> work) EXCLUDES(m_mutex);

    // From now on a cut of limit wakes the calls that wait, to look at
    // their new end. limit must outlive the loop.
    void watch_cuts(const PgLimit &limit);

    EventLoop &events() { return m_events; }

    // The awaitable of a job that may block: the job runs on one of the
    // loop's own threads, first come first served, and the coroutine goes
    // on on the loop's thread once it is done; what the job throws comes out
    // of the co_await.
    class Apart {
      public:
        Apart(PgLoop &loop, std::function<void()> job) : m_loop(&loop), m_job(std::move(job)) {}
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> waiter);
        void await_resume() const {
            if (m_error) std::rethrow_exception(m_error);
        }

      private:
        PgLoop *m_loop;
        std::function<void()> m_job;
        std::exception_ptr m_error;
    };
    Apart apart(std::function<void()> job) { return Apart(*this, std::move(job)); }

  private:
    friend class PgSocketWait;

    void take_posts() EXCLUDES(m_mutex);
    void run_jobs() EXCLUDES(m_jobs_mutex);
    // Ends each wait whose time is up, and moves the others' timers to
    // their end.
    void recheck_waits();

    EventLoop m_events;
    Mutex m_mutex;
    std::vector<std::function<void()>> m_posts GUARDED_BY(m_mutex);
    // The waits suspended now, linked through their m_next and m_prev so
    // that a wait costs no allocation; the loop's thread alone.
    PgSocketWait *m_waits = nullptr;
    Mutex m_jobs_mutex;
    CondVar m_job_added;
    std::deque<std::function<void()>> m_jobs GUARDED_BY(m_jobs_mutex);
    bool m_jobs_end GUARDED_BY(m_jobs_mutex) = false;
    std::vector<std::thread> m_job_threads;
};

// The socket of one connection, as its calls wait for it. Its watch on the
// loop lives from its first wait until forget() or its destruction, which
// must come before the socket is closed.
class PgSocketWait {
  public:
    using Clock = PgLoop::Clock;

    // loop may be null: waits are then done in place.
    explicit PgSocketWait(PgLoop *loop) : m_loop(loop) {}
    ~PgSocketWait() { forget(); }
    PgSocketWait(const PgSocketWait &) = delete;
    PgSocketWait &operator=(const PgSocketWait &) = delete;

    // The awaitable of one wait: until fd (none when negative: a pause) is
    // readable, or writable too with for_output, or until the end (the
    // limit's, or bound when earlier; limit may be null) has passed. Its
    // co_await gives false once the end has passed. One wait at a time.
    class Ready {
      public:
        Ready(PgSocketWait &socket, int fd, bool for_output, const PgLimit *limit,
              Clock::time_point bound)
            : m_socket(&socket), m_fd(fd), m_for_output(for_output), m_limit(limit),
              m_bound(bound) {}
        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiter);
        bool await_resume() const { return m_socket->m_ok; }

      private:
        PgSocketWait *m_socket;
        int m_fd;
        bool m_for_output;
        const PgLimit *m_limit;
        Clock::time_point m_bound;
    };
    Ready ready(int fd, bool for_output, const PgLimit *limit, Clock::time_point bound) {
        return Ready(*this, fd, for_output, limit, bound);
    }

    // True when the socket was readable while no call waited for it (the
    // server's last words to an idle connection), since the last wait.
    bool spoke_unasked() const { return m_spoke_unasked; }

    // Ends the watch, before the socket is closed. Precondition: no wait
    // is under way.
    void forget();

  private:
    friend class PgLoop;

    // The end of the wait under way.
    Clock::time_point end() const;
    void watch(int fd, std::uint32_t events);
    void unwatch();
    void arm_timer();
    // In and out of the loop's list of waits.
    void link();
    void unlink();
    void on_ready(std::uint32_t events);
    // Ends the wait under way and resumes its coroutine, which may destroy
    // this object: nothing touches it after.
    void finish(bool ok);

    PgLoop *const m_loop;
    int m_fd = -1;
    EventLoop::WatchId m_watch = 0;
    std::uint32_t m_events = 0;
    bool m_spoke_unasked = false;
    // The wait under way.
    std::coroutine_handle<> m_waiter;
    PgSocketWait *m_next = nullptr;
    PgSocketWait *m_prev = nullptr;
    std::uint32_t m_wanted = 0;
    const PgLimit *m_limit = nullptr;
    Clock::time_point m_bound{};
    EventLoop::TimerId m_timer;
    bool m_ok = false;
};
