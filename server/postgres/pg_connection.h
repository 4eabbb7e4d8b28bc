// PgConnection: one libpq connection as the PostgreSQL store uses it, with
// owners for libpq's objects and PostgreSQL's failures sorted into the few
// kinds that the store answers differently.
//
// Every statement passes its arguments as parameters, in binary format, and
// asks for binary results, so table names, keys and values travel as exact
// bytes (bytea) and are never part of the SQL text. A statement is prepared
// the first time the connection runs it, in the same pipeline, and runs
// prepared from then on.
//
// Every call is a Task on libpq's non-blocking interface that waits for the
// socket through its PgSocketWait, never in libpq: suspended on the store's
// PgLoop, or in place (poll) for a connection made without one, whose tasks
// are run with run_now(). No call outlasts the time that its PgLimit
// allows: once that passes the connection is closed (never cancelled: a
// cancel blocks against a server that does not answer) and the call fails.
//
// Tasks keep what their arguments point to by reference: the statements and
// parameters given to a call must outlive its task.
//
// Threads: a PgConnection is used by one thread at a time, the loop's when
// it has one; its PgLimit and PgReachability may be used from any thread.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mutex.h"
#include "pg_loop.h"
#include "pg_store_shared.h"
#include "task.h"

struct PgResultFree {
    void operator()(PGresult *result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

struct PgConnFree {
    void operator()(PGconn *conn) const { PQfinish(conn); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnFree>;

// Why a statement failed, as far as the store's answers differ.
enum class PgFailure {
    deadlock,      // SQLSTATE 40P01: PostgreSQL chose this transaction as the victim
    lock_timeout,  // SQLSTATE 55P03: lock_timeout passed while waiting for a lock
    canceled,      // SQLSTATE 57014: cancelled (by an administrator)
    connection,    // the connection is gone, or its time ran out; nothing was committed
    unknown,       // the connection was lost during COMMIT, which may have committed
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

// The time by which the calls of the connections that share it must end.
// The thread that runs the calls sets the deadline of each request, before
// them; other threads may cut it short (a given-up transaction, the store's
// stop), which wakes a call that waits.
class PgLimit {
  public:
    using Clock = std::chrono::steady_clock;
    // A reply due at the deadline, such as PostgreSQL's own lock_timeout
    // error, has this long to arrive before the connection is given up.
    static constexpr std::chrono::milliseconds REPLY_GRACE{1000};

    // No deadline and no cut. Throws std::system_error when it cannot make
    // its eventfd.
    PgLimit();
    ~PgLimit();
    PgLimit(const PgLimit &) = delete;
    PgLimit &operator=(const PgLimit &) = delete;

    // Calls end by the deadline plus REPLY_GRACE, or by the cut if that is
    // earlier (Clock::time_point::max() for none).
    void reset(Clock::time_point deadline, Clock::time_point cut);
    // The same, keeping the cut.
    void set_deadline(Clock::time_point deadline);
    // Brings the end forward to at, unless it is earlier already.
    void cut(Clock::time_point at);
    // When calls must have ended.
    Clock::time_point end() const;

    // Readable once the end was cut; a waiting call polls it and then calls
    // clear().
    int fd() const { return m_fd; }
    void clear() const;

  private:
    void wake() const;

    std::atomic<Clock::rep> m_deadline;
    std::atomic<Clock::rep> m_cut;
    int m_fd;
};

// Whether PostgreSQL can be reached, as connecting finds it, told to the
// log: a line when a connection cannot be made after PostgreSQL was
// reachable, with the reason (named when its connection slots are full),
// and one when a connection is made again after that. A new loss less than
// a second after the last one that was logged waits until a connection
// fails a second or more after it, so that a PostgreSQL that comes and goes
// cannot flood the log; a return is logged only after a logged loss.
class PgReachability {
  public:
    using Log = PgLog;

    // log may be empty (nothing is logged); it is called from the threads
    // that connect, never with a lock of the caller held.
    PgReachability(std::string target, Log log);

    void connected() EXCLUDES(m_mutex);
    void unreachable(const PgError &error) EXCLUDES(m_mutex);
    // Logs a line of the store's own, at most one a second: those in
    // between are counted into the next.
    void note(const std::string &line) EXCLUDES(m_mutex);

  private:
    using Clock = std::chrono::steady_clock;

    const std::string m_target;
    const Log m_log;
    Mutex m_mutex;
    bool m_down GUARDED_BY(m_mutex) = false;
    bool m_down_logged GUARDED_BY(m_mutex) = false;
    Clock::time_point m_down_logged_at GUARDED_BY(m_mutex){};
    Clock::time_point m_noted_at GUARDED_BY(m_mutex){};
    std::uint64_t m_notes_held GUARDED_BY(m_mutex) = 0;
};

// How the store connects.
struct PgSettings {
    std::string uri;  // a libpq connection URI or string
    // When positive, PostgreSQL ends a session that stays idle inside a
    // transaction this long (idle_in_transaction_session_timeout), so that a
    // server that hangs cannot hold its tables for ever. Options given in
    // the URI replace it.
    std::chrono::milliseconds idle_limit{0};
    // Bounds every call of the connections made with these settings,
    // connecting included; none beyond connect_timeout when null.
    std::shared_ptr<PgLimit> limit;
    // Told of every connect; may be null.
    std::shared_ptr<PgReachability> reachability;
    // Where the calls wait; in place when null.
    PgLoop *loop = nullptr;
};

// One statement of a batch, with its parameters.
struct PgStatement {
    const char *sql;
    std::vector<std::string_view> params;
};

class PgConnection {
  public:
    // A connection not made yet: connect() makes it.
    explicit PgConnection(const PgSettings &settings);
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    // Connects, bounded by connect_timeout (10 s unless the URI says
    // otherwise) and by the settings' limit, with TCP keepalives that notice
    // a vanished server in about a minute. Passwords come from the URI,
    // PGPASSWORD or the password file, as libpq finds them. Throws
    // PgError(connection) when it cannot connect; its sqlstate() is
    // PostgreSQL's refusal, if any (53300: no connection slot is free).
    // With a loop, the connect runs on one of its threads for apart(): it
    // may block in the C library. Precondition: called once, first.
    Task<> connect();

    // Runs one statement with its parameters (bytes, binary format, types
    // inferred by the server) and returns its result, whose columns are binary
    // (the exact bytes for bytea and text). Throws PgError on failure.
    Task<PgResult> run(const char *sql, std::vector<std::string_view> params = {});

    // Runs the statements in order as one pipeline with one Sync, each as if
    // run alone, and returns their results. Throws PgError for the first one
    // that failed; those after it did not run. A lost connection, or a limit
    // that passed, throws PgError(connection), and the connection is closed.
    Task<std::vector<PgResult>> run_batch(const std::vector<PgStatement> &statements);

    // Runs the statements and then COMMIT, as one pipeline, and returns the
    // statements' results. The transaction's id is learnt before COMMIT, so
    // that when the connection is lost (or the limit passes) once COMMIT may
    // have run, PostgreSQL is asked on a new connection, until the limit,
    // whether the transaction committed: then the call returns as if nothing
    // had happened. Throws PgError as run_batch() does when nothing was
    // committed, and PgError(unknown) when that cannot be learnt.
    Task<std::vector<PgResult>> commit_batch(const std::vector<PgStatement> &statements);

    // Runs SQL text of the store's own, without parameters; it may hold
    // several statements. Throws PgError on failure.
    Task<> run_script(const char *sql);

    // For a connection that has been idle: false when the server has closed
    // it (a restart, an administrator), or when a call gave it up, so that
    // it should be replaced before it is used. Never blocks.
    bool still_open();

  private:
    // Sends the statements as one pipeline with one Sync, preparing those
    // that are new to the connection, with a flush request after number
    // flush_after (none when it is past the end), and appends their results
    // to results as they come. Throws PgError(connection) when the
    // connection is lost or the limit passes, and PgError for the first
    // failed statement once all is in.
    Task<> pipeline(const std::vector<PgStatement> &statements, std::size_t flush_after,
                    std::vector<PgResult> &results);
    // Sends the statements; false when libpq refused one.
    bool send(const std::vector<PgStatement> &statements, std::size_t flush_after,
              std::vector<std::pair<std::string, bool>> &names);
    // Sends the queued output, reading what comes meanwhile.
    Task<> flush_output();
    // Reads until a whole result (or the end of a statement's) is in.
    Task<> read_result();
    // The next result of the pipeline (null at the end of a statement's),
    // once it has come.
    Task<PgResult> next_result();
    // The next result, which the caller has made sure is in.
    PgResult take_result() { return PgResult(PQgetResult(m_conn.get())); }
    // Waits until the socket is readable (or writable too, with
    // for_output); throws PgError(connection) once the limit passes or poll
    // fails, after closing the connection.
    Task<> wait_for_socket(bool for_output);
    // Connects, waiting in place: the body of connect().
    void open_in_place();
    // Drives the connect that open_in_place() started to its end, within
    // its connect_timeout and the limit, waiting in place. False when the
    // time ran out.
    bool finish_connecting();
    // Waits for the limit's end, or for pause when that comes first; false
    // once the end has passed. Without a limit it does not wait.
    Task<bool> pause_within(std::chrono::milliseconds pause);
    // Asks a new connection, until the limit, what became of the
    // transaction xid (binary xid8). Returns "committed", "aborted" or ""
    // when it cannot learn it in time.
    Task<std::string> xact_status(std::string xid);
    // The connection's end: closes the socket, forgets what was prepared,
    // and returns the error to throw. (Thrown at the call, not inside: a
    // [[noreturn]] call inside a coroutine misleads GCC 12's optimiser.)
    PgError give_up(const std::string &detail);
    // The result checked: returned when it succeeded, else turned into PgError.
    PgResult checked(PGresult *result);

    const PgSettings m_settings;
    PgConnPtr m_conn;
    // Declared after m_conn, so that its watch ends before the socket closes.
    PgSocketWait m_socket;
    // SQL text -> name of its prepared statement on this connection.
    std::map<std::string, std::string, std::less<>> m_prepared;
    std::uint64_t m_next_name = 0;
};

// True when a field of a result is NULL.
inline bool pg_is_null(const PgResult &result, int row, int column) {
    return PQgetisnull(result.get(), row, column) == 1;
}

// Number of rows of a result.
inline int pg_rows(const PgResult &result) { return PQntuples(result.get()); }

// The bytes of a field of a binary result.
std::string pg_bytes(const PgResult &result, int row, int column);
