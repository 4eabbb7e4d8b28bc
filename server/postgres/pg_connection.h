// PgConnection: one libpq connection as the PostgreSQL store uses it, with
// owners for libpq's objects and PostgreSQL's failures sorted into the few
// kinds that the store answers differently.
//
// Every statement passes its arguments as parameters, in binary format, and
// asks for binary results, so table names, keys and values travel as exact
// bytes (bytea) and are never part of the SQL text.
//
// Threads: a PgConnection is used by one thread at a time. The canceller it
// hands out may be used from any thread.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct PgResultFree {
    void operator()(PGresult *result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

struct PgConnFree {
    void operator()(PGconn *conn) const { PQfinish(conn); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnFree>;

struct PgCancelFree {
    void operator()(PGcancel *cancel) const { PQfreeCancel(cancel); }
};

// Why a statement failed, as far as the store's answers differ.
enum class PgFailure {
    deadlock,      // SQLSTATE 40P01: PostgreSQL chose this transaction as the victim
    lock_timeout,  // SQLSTATE 55P03: lock_timeout passed while waiting for a lock
    canceled,      // SQLSTATE 57014: cancelled by the store
    connection,    // the connection is gone (or the server is shutting down)
    other,         // anything else; the SQLSTATE is kept for the text
};

// A failed connect or statement. what() is a fixed text with the SQLSTATE,
// never the statement or its parameters; detail() is libpq's first line of
// the reason, which names the server and the cause but no password.
class PgError : public std::runtime_error {
  public:
    PgError(PgFailure failure, const std::string &sqlstate, const std::string &detail);
    PgFailure failure() const { return m_failure; }
    const std::string &sqlstate() const { return m_sqlstate; }
    const std::string &detail() const { return m_detail; }

  private:
    PgFailure m_failure;
    std::string m_sqlstate;
    std::string m_detail;
};

// The connection target named for people: user@host:port/dbname, with the
// parts the URI leaves out omitted and never the password. An unparsable URI
// gives "(invalid connection URI)".
std::string pg_target(const std::string &uri);

// True when text is parsable as a libpq connection URI or string.
bool pg_uri_is_valid(const std::string &uri);

// How the store connects.
struct PgSettings {
    std::string uri;  // a libpq connection URI or string
    // When positive, PostgreSQL ends a session that stays idle inside a
    // transaction this long (idle_in_transaction_session_timeout), so that a
    // server that hangs cannot hold its tables for ever. Options given in
    // the URI replace it.
    std::chrono::milliseconds idle_limit{0};
};

// One statement of a batch, with its parameters.
struct PgStatement {
    const char *sql;
    std::vector<std::string_view> params;
};

class PgConnection {
  public:
    // Connects (blocking, bounded by connect_timeout: 10 s unless the URI
    // says otherwise), with TCP keepalives that notice a vanished server in
    // about a minute. Passwords come from the URI, PGPASSWORD or the
    // password file, as libpq finds them. Throws PgError(connection) when it
    // cannot connect.
    explicit PgConnection(const PgSettings &settings);
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // Runs one statement with its parameters (bytes, binary format, types
    // inferred by the server) and returns its result, whose columns are binary
    // (the exact bytes for bytea and text). Throws PgError on failure.
    PgResult run(const char *sql, std::initializer_list<std::string_view> params = {});

    // Runs the statements in order in one round trip (libpq's pipeline
    // mode), each as if run alone, and returns their results. Throws PgError
    // for the first one that failed; those after it did not run.
    std::vector<PgResult> run_batch(const std::vector<PgStatement> &statements);

    // Runs SQL text of the store's own, without parameters; it may hold
    // several statements. Throws PgError on failure.
    void run_script(const std::string &sql);

    // For a connection that has been idle: false when the server has closed
    // it (a restart, an administrator), so that it should be replaced before
    // it is used. Never blocks.
    bool still_open();

    // A handle that cancels the statement running on this connection, usable
    // from another thread while this one waits in run().
    std::shared_ptr<PGcancel> canceller() const { return m_canceller; }

  private:
    // The result checked: returned when it succeeded, else turned into PgError.
    PgResult checked(PGresult *result);

    PgConnPtr m_conn;
    std::shared_ptr<PGcancel> m_canceller;
};

// Number of rows of a result.
inline int pg_rows(const PgResult &result) { return PQntuples(result.get()); }

// The bytes of a field of a binary result.
std::string pg_bytes(const PgResult &result, int row, int column);
