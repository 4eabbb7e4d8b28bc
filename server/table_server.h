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
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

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

    // Listens, writes "table_server: listening on ADDRESS:PORT" on standard
    // output (flushed) and a start line on standard error, and serves until
    // SIGINT or SIGTERM; then stops accepting, rolls back every transaction,
    // closes every connection, writes a stop line and returns 0. Returns 1
    // after one line on standard error when it cannot listen, start its
    // workers or accept. Call once, from the main thread, before any other
    // thread exists: it blocks SIGINT and SIGTERM for every thread and
    // ignores SIGPIPE.
    int run();

  private:
    // Returns the exit status once a stop signal came or accepting failed.
    int accept_until_stopped(int listen_fd, int signal_fd);
    // Accepts every pending connection; false when accepting failed for good.
    bool accept_pending(int listen_fd);
    // Writes the refusal on the new socket and closes it.
    void refuse(int fd);

    const ServerOptions m_options;
    ServerLog m_log;
    TableRegistry m_tables;
    LocalSessions m_sessions{m_tables};
    std::atomic<int> m_open{0};
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::size_t m_next_worker = 0;
    std::uint64_t m_next_id = 1;
    int m_reserve_fd = -1;  // closed to make room for one refusal when out of descriptors
};
