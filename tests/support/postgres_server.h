// A private PostgreSQL for tests that need a real one: a fresh cluster made
// by initdb in a temporary directory, served by a postgres child process on
// a free loopback port, stopped and removed at the end.
//
// PostgreSQL refuses to run as root, so when the tests run as root (as in
// CI) initdb and postgres run as the user postgres, or nobody when there is
// none, and the temporary directory belongs to that user. The server trusts
// every local connection and keeps nothing on disk that matters (fsync off):
// it is a test server, reachable only on 127.0.0.1. Every wait is bounded.
// The server is killed when the thread that started it ends, so start and
// restart it from the test's main thread, and it dies with the test process
// however that ends. One thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tablekit_test {

// The newest /usr/lib/postgresql/*/bin that holds initdb and postgres, or
// empty when PostgreSQL is not installed.
std::string postgres_bin_dir();

class PostgresServer {
  public:
    // Makes the cluster and starts the server; returns once it accepts
    // connections. Throws std::runtime_error with the server's log when it
    // cannot, or when PostgreSQL is not installed.
    PostgresServer();
    // Stops the server at once if it runs, and removes the directory.
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // postgresql://tablekit@127.0.0.1:PORT/DATABASE, for the superuser.
    std::string uri(const std::string &database = "postgres") const;
    // Creates a new, empty database and returns its URI.
    std::string create_database();

    // A fast shutdown, as an administrator's: clients are disconnected and
    // their transactions rolled back; returns once the server has ended.
    void stop();
    // Starts the server again on the same port and data; returns once it
    // accepts connections. Throws std::runtime_error when it does not.
    void start();

    // What the server wrote on its standard output and error so far.
    std::string log() const;

    // The port the server listens on, on 127.0.0.1.
    int port() const { return m_port; }
    // Sends signal to the server's main process and then to each of its
    // children (backends and helpers): SIGSTOP hangs the whole server,
    // SIGCONT resumes it. Precondition: the server runs.
    void signal_all(int signal) const;

  private:
    // Runs initdb as the server's user.
    void make_cluster();
    // Kills the server if it runs and removes the directory.
    void remove();
    // Runs a program of the server's as the server's user; returns its pid.
    pid_t spawn(const std::vector<std::string> &argv) const;
    // Starts postgres and waits for it; false when it ended before it was
    // ready (another process took the port).
    bool try_start();

    std::string m_bin;
    std::string m_dir;  // the temporary directory: data/, server.log
    uid_t m_uid;
    gid_t m_gid;
    bool m_switch_user = false;
    int m_port = 0;
    pid_t m_pid = -1;
    int m_databases = 0;
};

// Runs one statement of the test's own on the database and returns the first
// field of its first row as text, or "" when there is none. Throws
// std::runtime_error when it fails.
std::string query_value(const std::string &uri, const std::string &sql);

// The SQL expression for bytes as a bytea, decode('HEX', 'hex'): for the
// test's own statements, which may write what no client of a server could.
std::string bytea_literal(const std::string &bytes);

// Waits until at least count sessions of the database wait for a lock; false
// when the limit passes first. Shows that a request is parked in PostgreSQL
// without guessing how long that takes.
bool wait_for_lock_waiters(const std::string &uri, int count, std::chrono::milliseconds limit);

// Base of test fixtures that need PostgreSQL: one server per test process,
// started by the first test that asks for it. Outside CI (the environment
// variable CI unset) a test is skipped when PostgreSQL is not installed; in
// CI that is a failure.
class PostgresTest : public ::testing::Test {
  protected:
    void SetUp() override;
    static void TearDownTestSuite();
    // The shared server. Precondition: SetUp() has run and not skipped.
    static PostgresServer &postgres() { return *s_server; }

  private:
    static std::unique_ptr<PostgresServer> s_server;
};

}  // namespace tablekit_test
