// net/: the sockets, connections and worker threads; uses loop/, log/ and core/.
//
// Worker: one event-loop thread serving its own share of the connections.
//
// The worker is policy on an EventLoop: it hands readable and writable
// sockets to their Connection, resumes connections whose parked request was
// woken, and keeps a timer per connection for its deadline(), armed again
// whenever the deadline changes. It knows nothing of the protocol. The
// replies of a turn are written at its end, one send per connection, after
// every ready connection has had its read: the sends come together, which
// measured cheaper than a send after each read (see bench/RESULTS.md). The
// inbox, whose arrivals wake the loop, carries new connections from the
// acceptor, wake-ups and tasks (a store's outcomes) from any thread and the
// stop request. The worker is its sessions' SessionThread: a turn runs the
// tasks it finds first, and the connections they wake in the same turn, and
// ends with the hooks asked for (a store's hand-off of the turn's changes).
//
// Stopping is a state of the same loop: each connection is told to stop
// (see Connection::stop) and is then served as before, its last replies
// written and its store's answer awaited, until it is done; the thread ends
// once no connection is left.
//
// Threads: start(), stop() and join() from the thread that owns the worker;
// add(), post_wake() and post() from any thread; at_turn_end() from the
// worker's.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection.h"
#include "connection_metrics.h"
#include "event_loop.h"
#include "mutex.h"
#include "protocol_session.h"
#include "server_log.h"

class Worker final : public WakeSink {
  public:
    // open counts the server's connections; the worker takes one off for each
    // connection it closes.
    Worker(SessionFactory &sessions, const ConnectionLimits &limits, ServerLog &log,
           std::atomic<int> &open);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Starts the thread. Returns false (errno set) when the event loop or the
    // thread cannot be made.
    bool start();
    // Hands over a connected non-blocking socket; the worker owns it from now.
    void add(int fd, std::uint64_t id);
    void post_wake(std::uint64_t id) override;
    void post(std::function<void()> task) override;
    void at_turn_end(TurnEnd &hook) override;
    // Asks the thread to roll back and close every connection and end; a
    // connection whose request awaits a store is closed once it is answered,
    // and the last replies get STOP_GRACE to go out.
    // No other parked request is answered from then on, even when a rollback
    // grants its table.
    void stop();
    // Makes the worker stopping without waking its thread, which stop() then
    // does. Announced to every worker before any is stopped, the stop reaches
    // each before a rollback on another can grant it a table.
    void announce_stop();
    void join();

    // The figures of this worker's connections, for a scrape from any thread.
    const ConnectionMetrics &metrics() const { return m_metrics; }

  private:
    // A connection and what the loop keeps for it.
    struct Served {
        std::unique_ptr<Connection> connection;
        EventLoop::WatchId watch = 0;  // 0: its socket is not watched
        EventLoop::TimerId timer;      // armed for connection->deadline()
        std::size_t memory = 0;        // counted in m_metrics.buffer_bytes
        bool flush_due = false;        // listed in m_flush_due
    };

    static void *thread_main(void *worker);
    // Takes what the inbox holds, and begins the stop once it is asked for.
    void drain_inbox(Clock::time_point now);
    // Runs the posted tasks; the wake-ups they post here join woken.
    void run_tasks(std::vector<std::function<void()>> &tasks, std::vector<std::uint64_t> &woken);
    // Calls the hooks asked for in the turn that ends.
    void end_turn();
    void begin_stop(Clock::time_point now);
    void on_ready(Served &served, std::uint32_t events, Clock::time_point now);
    void on_deadline(Served &served, Clock::time_point now);
    // Leaves the connection's write and update() to the end of the turn.
    void flush_later(Served &served);
    // Writes the replies of the turn and updates their connections; after
    // end_turn(), so that the store has the turn's changes before the sends.
    void write_turn();
    // Re-arms the connection's socket for what it wants and its timer for
    // its deadline, or closes it when done. A socket that failed, or that
    // epoll cannot watch, leaves the epoll set; its connection stays until a
    // store's answer it awaits comes.
    void update(Served &served);
    // True when the socket is watched for what the connection wants.
    bool watch_socket(Served &served);
    void arm_timer(Served &served, Clock::time_point deadline);
    void close_connection(Served &served);

    SessionFactory &m_sessions;
    const ConnectionLimits m_limits;
    ServerLog &m_log;
    std::atomic<int> &m_open;
    EventLoop m_loop;
    // Before the connections, which count into it until they are destroyed.
    ConnectionMetrics m_metrics;
    pthread_t m_thread{};
    bool m_started = false;

    // Owned by the thread. The loop's callbacks refer to the entries, which
    // the map never moves.
    std::unordered_map<std::uint64_t, Served> m_connections;
    std::vector<char> m_scratch;
    // Ids, not entries: a timer may close a listed connection in the same turn.
    std::vector<std::uint64_t> m_flush_due;
    bool m_stop_begun = false;
    std::vector<TurnEnd *> m_turn_ends;
    // Wake-ups that the tasks running now post, to go out in the same turn.
    std::vector<std::uint64_t> *m_woken_by_tasks = nullptr;

    Mutex m_inbox_mutex;
    std::vector<std::pair<int, std::uint64_t>> m_added GUARDED_BY(m_inbox_mutex);
    std::vector<std::uint64_t> m_woken GUARDED_BY(m_inbox_mutex);
    std::vector<std::function<void()>> m_tasks GUARDED_BY(m_inbox_mutex);
    bool m_stopping GUARDED_BY(m_inbox_mutex) = false;
};
