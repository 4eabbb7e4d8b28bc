// app/: the program, which puts every other layer together.
//
// TableServer: the network layer of table_server.
//
// A fixed pool of Workers (-w, or one per CPU that the process may use) each
// runs an event loop over its own connections; a connection belongs to one
// worker for its whole life. The calling thread runs the Acceptor, which
// waits for new connections and for SIGINT and SIGTERM (through a signalfd)
// and hands the connections to the workers in turn. The cap on connections
// is -c, or less when the descriptor limit cannot hold that many beside the
// server's own descriptors (the store's files, the PostgreSQL pool), so that
// clients never take what the store needs. Once a second it reports the
// refusals of that second on the log, and the transactions that a timer or a
// deadlock rolled back.
//
// With -M it serves its metrics over HTTP on a thread of their own (see
// MetricsEndpoint and server_metrics.h) while it accepts connections.
//
// With -d FILE the tables live in memory as without it, and a FileStore
// keeps them in the file: they are loaded from it at start, every change is
// kept there before it is acknowledged (see LocalSession), and at the stop the
// store writes and syncs what is pending once the workers have their answers.
// A store that fails in a way that leaves its file unknown (a failed sync)
// stops the server, with exit status 1, so that a service manager starts it
// again and the new process recovers the file afresh.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_metrics.h"
#include "file_store.h"
#include "local_session.h"
#include "pg_session.h"
#include "pg_store.h"
#include "server_log.h"
#include "server_options.h"
#include "table_registry.h"
#include "worker.h"

class MetricsEndpoint;

class TableServer {
  public:
    explicit TableServer(const ServerOptions &options);
    TableServer(const TableServer &) = delete;
    TableServer &operator=(const TableServer &) = delete;

    // Opens and loads the store, if any; listens, writes "table_server:
    // listening on ADDRESS:PORT" on standard output (flushed) and a start
    // line on standard error (and one on the store), tells a service manager
    // READY=1 (sd_notify, when NOTIFY_SOCKET names one), and serves until
    // SIGINT or SIGTERM; then tells it STOPPING=1, stops accepting, rolls
    // back every transaction, closes every connection, stops the store,
    // writes a stop line and returns 0.
    // Returns 1 after one line on standard error when it cannot open or load
    // the store, listen, start its workers, find a descriptor for a single
    // connection or accept, and, after the stop and a line that says why,
    // when the file store needs a restart. Call once, from the main thread,
    // before any other thread exists: it blocks SIGINT and SIGTERM for every
    // thread and ignores SIGPIPE, SIGXFSZ and SIGHUP.
    int run();

  private:
    // Makes the sessions on the store that -d names, opened (and a file
    // loaded), or on memory alone; false after a line on the log when it
    // cannot. Sets report to the line on the store, if any, for after the
    // start line.
    bool open_store(std::string &report);
    bool open_file_store(std::string &report);
    bool open_pg_store(std::string &report);
    // Starts the workers, sets the cap, writes the start lines and accepts;
    // returns the exit status once a stop signal came or serving failed.
    int serve(int listen_fd, int signal_fd, const std::string &store_report);
    // False after a line on the log when a worker cannot start.
    bool start_workers();
    // How many connections the descriptor limit leaves room for, beside the
    // descriptors open now and those the server may yet open for itself.
    long connection_room() const;
    std::string start_line(const std::string &endpoint) const;
    // Hands a new connection to the next worker.
    void admit(int fd);
    // Logs the refusals, and the rollbacks by a timer or a deadlock, since
    // the last report.
    void report();
    // With -M, starts serving the metrics and sets line to the log's line on
    // where; false after a line on the log when it cannot.
    bool start_metrics(MetricsEndpoint &endpoint, std::string &line);

    const ServerOptions m_options;
    // Before the rest, so that it is destroyed last and writes all they logged.
    ServerLog m_log;
    TableRegistry m_tables;
    // After m_tables, which the file store's completions write to, and
    // before the workers, so that they are gone, and with them every session
    // and transaction, before a store is closed.
    std::unique_ptr<FileStore> m_file_store;
    std::unique_ptr<PgStore> m_pg_store;
    std::unique_ptr<SessionFactory> m_sessions;
    std::atomic<int> m_open{0};
    int m_max_connections = 0;  // -c, or fewer (see connection_room)
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::size_t m_next_worker = 0;
    std::uint64_t m_next_id = 1;
    AcceptMetrics m_accept_metrics;
    const std::chrono::system_clock::time_point m_started = std::chrono::system_clock::now();
    // Of the rollbacks that the log reports, how many it has reported.
    std::array<std::uint64_t, 3> m_rollbacks_reported{};
};
