// TableServer: the network layer of table_server.
//
// A fixed pool of Workers (one per core) each runs an event loop over its own
// connections; a connection belongs to one worker for its whole life. The
// calling thread is the acceptor: it waits in epoll for new connections and
// for SIGINT and SIGTERM (through a signalfd), refuses a connection past the
// cap with one ERROR line, and hands the others to the workers in turn. When
// the process runs out of descriptors it refuses the same way, with a
// descriptor kept in reserve for it, so a pending client is never left
// hanging. Once a second it reports the refusals of that second on the log.
//
// With -d FILE the tables live in memory as without it, and a FileStore
// keeps them in the file: they are loaded from it at start, every change is
// kept there before it is acknowledged (see Session), and at the stop the
// store writes and syncs what is pending once the workers have their answers.
// A store that fails in a way that leaves its file unknown (a failed sync)
// stops the server, with exit status 1, so that a service manager starts it
// again and the new process recovers the file afresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_store.h"
#include "pg_session.h"
#include "pg_store.h"
#include "server_log.h"
#include "server_options.h"
#include "session.h"
#include "table_registry.h"
#include "worker.h"

class TableServer {
  public:
    explicit TableServer(const ServerOptions &options);
    TableServer(const TableServer &) = delete;
    TableServer &operator=(const TableServer &) = delete;

    // Opens and loads the store, if any; listens, writes "table_server:
    // listening on ADDRESS:PORT" on standard output (flushed) and a start
    // line on standard error (and one on the store), and serves until SIGINT
    // or SIGTERM; then stops accepting, rolls back every transaction, closes
    // every connection, stops the store, writes a stop line and returns 0.
    // Returns 1 after one line on standard error when it cannot open or load
    // the store, listen, start its workers or accept, and, after the stop and
    // a line that says why, when the file store needs a restart. Call once, from the
    // main thread, before any other thread exists: it blocks SIGINT and
    // SIGTERM for every thread and ignores SIGPIPE.
    int run();

  private:
    // Makes the sessions on the store that -d names, opened (and a file
    // loaded), or on memory alone; false after a line on the log when it
    // cannot. Sets report to the line on the store, if any, for after the
    // start line.
    bool open_store(std::string &report);
    bool open_file_store(std::string &report);
    bool open_pg_store(std::string &report);
    // Returns the exit status once a stop signal came or accepting failed.
    int accept_until_stopped(int listen_fd, int signal_fd);
    // Accepts every pending connection; false when accepting failed for good.
    bool accept_pending(int listen_fd);
    // Writes the refusal on the new socket and closes it.
    void refuse(int fd);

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
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::size_t m_next_worker = 0;
    std::uint64_t m_next_id = 1;
    int m_reserve_fd = -1;  // closed to make room for one refusal when out of descriptors
};
