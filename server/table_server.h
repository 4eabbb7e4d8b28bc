// TableServer: the network layer of table_server.
//
// One thread per connection runs a Session (session.h) over blocking socket
// I/O: a transaction holds its tables' locks across requests and a Table's
// lock must be released by the thread that took it, and a plain GET or SET
// may wait for a lock; a thread of its own per connection makes both safe
// without stalling any other connection. A supervisor thread waits for
// SIGINT and SIGTERM and enforces the idle-transaction time: it shuts down
// the socket of a connection whose transaction has seen no request for that
// long, and the connection's own thread then rolls back and closes.
//
// No lock is held across a request's I/O: the connection list's mutex guards
// only insertions, removals and the supervisor's sweeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "server_options.h"
#include "table_registry.h"

class TableServer {
  public:
    explicit TableServer(const ServerOptions &options);
    TableServer(const TableServer &) = delete;
    TableServer &operator=(const TableServer &) = delete;

    // Listens, writes "table_server: listening on ADDRESS:PORT" on standard
    // output (flushed), and serves until SIGINT or SIGTERM; then stops
    // accepting, shuts down every connection, waits until each has rolled back
    // and closed, and returns 0. Returns 1 after one line on standard error
    // when it cannot listen or accept. Call once, from the main thread, before
    // any other thread exists: it blocks SIGINT and SIGTERM for every thread
    // and ignores SIGPIPE.
    int run();

  private:
    struct Connection {
        explicit Connection(int socket) : fd(socket) {}
        const int fd;
        // Steady-clock nanoseconds after which an open transaction counts as
        // idle; 0 outside a transaction. Written by the connection's thread, read
        // by the supervisor.
        std::atomic<int64_t> idle_deadline{0};
        bool shut_down = false;  // guarded by m_mutex
    };
    using ConnectionList = std::list<Connection>;
    struct SessionStart {
        TableServer *server;
        ConnectionList::iterator connection;
    };

    // Returns the exit status once accepting ends.
    int accept_connections(int listen_fd);
    void start_session(int fd);
    static void *session_thread(void *start);
    void serve(Connection &connection);
    void finish(ConnectionList::iterator connection);
    void supervise(int listen_fd);
    void shut_down_idle_transactions();
    void shut_down_all_connections();

    const ServerOptions m_options;
    TableRegistry m_tables;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::condition_variable m_all_finished;
    ConnectionList m_connections;  // guarded by m_mutex
};
