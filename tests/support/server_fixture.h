// Starts the real table_server as a child process on a free loopback port,
// for tests that need a live server.
//
// The constructor waits (bounded) for the server's "listening on" line and
// reads the port from its end. stop() ends the server with SIGTERM, reaps it
// and returns what it did. When the test has not called stop(), the
// destructor does, and adds a test failure unless the server exited with
// status 0 and wrote nothing on standard error but its log (see
// is_clean_log; a sanitizer's report, say, fails). One thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "process_runner.h"

namespace tablekit_test {

// The command line of table_server -b 127.0.0.1 -p 0 followed by the extra
// arguments; with a descriptor limit, run by /bin/sh under that hard and soft
// RLIMIT_NOFILE (the shell then becomes the server).
std::vector<std::string> server_command(const std::vector<std::string> &extra_arguments,
                                        int descriptor_limit = 0);

// Bytes of the time that begins each line of a server's log,
// "YYYY-MM-DDTHH:MM:SS.mmmZ " (UTC).
constexpr std::size_t LOG_TIME_BYTES = 25;

// True when text holds such a time at offset at.
bool is_log_time_at(const std::string &text, std::size_t at = 0);

// err with the time taken off each line that begins with one; other lines
// stay whole. For tests that compare what a server logged, not when.
std::string without_log_times(const std::string &err);

// True when err is a whole log of a server that ran and stopped as asked:
// its start line, its stop line and nothing between them that is not the
// server's own (a time, then "table_server: ...").
bool is_clean_log(const std::string &err);

// The first line of a server's log: its start line, without its time, with
// its newline.
std::string start_line(const std::string &err);
// The cap on connections that the start line announces ("at most N
// connections"); -1 when it announces none.
long announced_cap(const std::string &err);

class ServerProcess {
  public:
    // Runs table_server -b 127.0.0.1 -p 0 followed by the extra arguments
    // (e.g. {"-i", "0.5"}); with a descriptor limit, under that hard and soft
    // RLIMIT_NOFILE (set by /bin/sh, which then becomes the server). Throws
    // std::runtime_error when it does not announce its port within the limit.
    // With stderr_fd, its standard error is that descriptor (see
    // ProcessOptions), so call stop() and judge the log yourself. The
    // environment's entries are added to the server's (see ProcessOptions).
    explicit ServerProcess(const std::vector<std::string> &extra_arguments = {},
                           std::chrono::milliseconds startup_limit = std::chrono::seconds(10),
                           int descriptor_limit = 0, int stderr_fd = -1,
                           const std::vector<std::string> &environment = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // The port, as decimal text for a command line.
    const std::string &port() const { return m_port; }

    ChildProcess &process() { return m_process; }

    // Sends SIGTERM and waits for the server to end; a server still running
    // 90 seconds after its start is killed and the result flagged timed_out.
    // Later calls return the same result.
    ProcessResult stop();

  private:
    ChildProcess m_process;
    std::string m_port;
    bool m_stopped = false;
};

}  // namespace tablekit_test
