#include "pg_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace {

struct ConninfoFree {
    void operator()(PQconninfoOption *options) const { PQconninfoFree(options); }
};
using Conninfo = std::unique_ptr<PQconninfoOption, ConninfoFree>;

Conninfo parse_conninfo(const std::string &uri) {
    char *error = nullptr;
    Conninfo options(PQconninfoParse(uri.c_str(), &error));
    PQfreemem(error);  // it may quote the URI, password included, so it is not shown
    return options;
}

// Notices and warnings (and the last words of a server closing an idle
// connection) are PostgreSQL's own business: libpq would print them on
// standard error, which belongs to the server's log.
void ignore_notice(void *, const char *) {}

// The connect_timeout in force, as libpq reads it: seconds, at least 2; none
// (-1) when 0 or not a number.
int connect_limit_ms(PGconn *conn) {
    Conninfo options(PQconninfo(conn));
    for (PQconninfoOption *option = options.get(); option && option->keyword; ++option) {
        if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val != nullptr) {
            const int seconds = std::atoi(option->val);
            return seconds <= 0 ? -1 : std::max(seconds, 2) * 1000;
        }
    }
    return -1;
}

using Clock = std::chrono::steady_clock;

// The statement that learns a transaction's id before its COMMIT: NULL for a
// transaction that has written nothing, which has nothing to lose.
const char *const TRANSACTION_ID = "SELECT pg_current_xact_id_if_assigned()";
const char *const TRANSACTION_STATUS = "SELECT pg_xact_status($1::xid8)";

// The earlier end: the limit's, if any, or bound.
Clock::time_point end_of(const PgLimit *limit, Clock::time_point bound) {
    return limit != nullptr ? std::min(limit->end(), bound) : bound;
}

// Waits until fd (none when negative) has one of events, or until the end
// (the limit's, or bound when earlier) passes; a change of the limit wakes it
// to look at the new end. False once the end has passed or poll failed.
bool wait_until_ready(int fd, short events, const PgLimit *limit, Clock::time_point bound) {
    for (;;) {
        const Clock::time_point end = end_of(limit, bound);
        int wait_ms = -1;
        if (end != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        pollfd ready[2] = {{fd, events, 0}, {limit != nullptr ? limit->fd() : -1, POLLIN, 0}};
        if (poll(ready, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready[1].revents != 0) limit->clear();
        if (ready[0].revents != 0) return true;
    }
}

// Drives a connection started by PQconnectStartParams to its end, within its
// connect_timeout and the limit. False when the time ran out.
bool finish_connecting(PGconn *conn, const PgLimit *limit) {
    const int limit_ms = connect_limit_ms(conn);
    const Clock::time_point bound = limit_ms < 0
                                        ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(limit_ms);
    for (PostgresPollingStatusType polling = PGRES_POLLING_WRITING;;) {
        if (polling == PGRES_POLLING_OK || polling == PGRES_POLLING_FAILED) return true;
        const short wanted = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (!wait_until_ready(PQsocket(conn), wanted, limit, bound)) {
            if (Clock::now() < end_of(limit, bound)) return true;  // PQconnectPoll names the fault
            return false;
        }
        polling = PQconnectPoll(conn);
    }
}

// Waits for the limit's end, or for pause when that comes first; false once
// the end has passed. Without a limit it does not wait.
bool pause_within(const PgLimit *limit, std::chrono::milliseconds pause) {
    if (limit == nullptr) return false;
    wait_until_ready(-1, 0, limit, Clock::now() + pause);
    return Clock::now() < limit->end();
}

std::string first_line(const char *text) {
    std::string line = text != nullptr ? text : "";
    line = line.substr(0, line.find('\n'));
    return line.empty() ? "unknown reason" : line;
}

// The SQLSTATE that a verbose message shows after its severity
// ("...FATAL:  53300: sorry, ..."), taken out of the line; "" when it has
// none. A refused connection has no result to ask for it.
std::string take_sqlstate(std::string &line) {
    for (std::size_t at = line.find(":  "); at != std::string::npos;
         at = line.find(":  ", at + 1)) {
        const std::size_t code = at + 3;
        if (line.size() < code + 7 || line.compare(code + 5, 2, ": ") != 0) continue;
        const std::string sqlstate = line.substr(code, 5);
        if (!std::all_of(sqlstate.begin(), sqlstate.end(), [](unsigned char c) {
                return std::isdigit(c) != 0 || std::isupper(c) != 0;
            })) {
            continue;
        }
        line.erase(code, 7);
        return sqlstate;
    }
    return "";
}

// A statement's parameters as libpq takes them: bytes, in binary format.
struct Params {
    template <class Range>
    explicit Params(const Range &params) {
        for (std::string_view param : params) {
            values.push_back(param.data());
            lengths.push_back(static_cast<int>(param.size()));
            formats.push_back(1);
        }
    }
    int count() const { return static_cast<int>(values.size()); }

    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
};

PgFailure classify(const std::string &sqlstate) {
    if (sqlstate == "40P01") return PgFailure::deadlock;
    if (sqlstate == "55P03") return PgFailure::lock_timeout;
    if (sqlstate == "57014") return PgFailure::canceled;
    // Class 08 is a connection exception; 57P01 to 57P03 mean the server is
    // shutting down, crashed or not yet accepting connections.
    if (sqlstate.empty() || sqlstate.compare(0, 2, "08") == 0 || sqlstate == "57P01" ||
        sqlstate == "57P02" || sqlstate == "57P03") {
        return PgFailure::connection;
    }
    return PgFailure::other;
}

}  // namespace

PgError::PgError(PgFailure failure, const std::string &sqlstate, const std::string &detail)
    : std::runtime_error("PostgreSQL statement failed (SQLSTATE " +
                         (sqlstate.empty() ? std::string("none") : sqlstate) + ")"),
      m_failure(failure),
      m_sqlstate(sqlstate),
      m_detail(detail) {}

std::string pg_target(const std::string &uri) {
    const Conninfo options = parse_conninfo(uri);
    if (!options) return "(invalid connection URI)";
    std::string user, host, port, dbname;
    for (const PQconninfoOption *option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr) continue;
        const std::string keyword = option->keyword;
        if (keyword == "user") user = option->val;
        if (keyword == "host" || (keyword == "hostaddr" && host.empty())) host = option->val;
        if (keyword == "port") port = option->val;
        if (keyword == "dbname") dbname = option->val;
    }
    std::string target = user.empty() ? "" : user + "@";
    target += host.empty() ? "localhost" : host;
    if (!port.empty()) target += ":" + port;
    if (!dbname.empty()) target += "/" + dbname;
    return target;
}

bool pg_uri_is_valid(const std::string &uri) { return parse_conninfo(uri) != nullptr; }

PgLimit::PgLimit()
    : m_deadline(Clock::time_point::max().time_since_epoch().count()),
      m_cut(Clock::time_point::max().time_since_epoch().count()),
      m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

PgLimit::~PgLimit() { close(m_fd); }

// The thread that sets a deadline is the one that waits, so no wait needs
// waking; a wake left over from an earlier cut costs one turn of the poll.
void PgLimit::reset(Clock::time_point deadline, Clock::time_point cut) {
    m_deadline.store(deadline.time_since_epoch().count());
    m_cut.store(cut.time_since_epoch().count());
}

void PgLimit::set_deadline(Clock::time_point deadline) {
    m_deadline.store(deadline.time_since_epoch().count());
}

void PgLimit::cut(Clock::time_point at) {
    const Clock::rep wanted = at.time_since_epoch().count();
    Clock::rep current = m_cut.load();
    while (wanted < current && !m_cut.compare_exchange_weak(current, wanted)) {
    }
    wake();
}

PgLimit::Clock::time_point PgLimit::end() const {
    const Clock::time_point deadline{Clock::duration(m_deadline.load())};
    const Clock::time_point cut{Clock::duration(m_cut.load())};
    const bool no_deadline = deadline > Clock::time_point::max() - REPLY_GRACE;
    return no_deadline ? cut : std::min(deadline + REPLY_GRACE, cut);
}

void PgLimit::wake() const {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, which wakes the waiter all the same.
    [[maybe_unused]] const ssize_t written = write(m_fd, &one, sizeof one);
}

void PgLimit::clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(m_fd, &count, sizeof count);
}

PgReachability::PgReachability(std::string target, Log log)
    : m_target(std::move(target)), m_log(std::move(log)) {}

void PgReachability::connected() {
    {
        MutexLock guard(m_mutex);
        if (!m_down) return;
        m_down = false;
        if (!m_down_logged) return;
        m_down_logged = false;
    }
    if (m_log) m_log("PostgreSQL at " + m_target + " is reachable again", false);
}

void PgReachability::unreachable(const PgError &error) {
    {
        MutexLock guard(m_mutex);
        const Clock::time_point now = Clock::now();
        m_down = true;
        if (m_down_logged || (m_down_logged_at != Clock::time_point{} &&
                              now - m_down_logged_at < std::chrono::seconds(1))) {
            return;
        }
        m_down_logged = true;
        m_down_logged_at = now;
    }
    const std::string reason =
        error.sqlstate() == "53300"
            ? "its connection slots are full (SQLSTATE 53300: " + error.detail() + ")"
            : error.detail();
    if (m_log) {
        m_log("cannot reach PostgreSQL at " + m_target + ": " + reason +
              "; requests fail with \"store unavailable\" until it is back",
              true);
    }
}

void PgReachability::note(const std::string &line) {
    std::uint64_t held = 0;
    {
        MutexLock guard(m_mutex);
        const Clock::time_point now = Clock::now();
        if (m_noted_at != Clock::time_point{} && now - m_noted_at < std::chrono::seconds(1)) {
            ++m_notes_held;
            return;
        }
        m_noted_at = now;
        std::swap(held, m_notes_held);
    }
    if (!m_log) return;
    m_log(held == 0 ? line : line + " (and " + std::to_string(held) + " more since the last)",
          true);
}

PgConnection::PgConnection(const PgSettings &settings) : m_settings(settings) {
    // A connection that gives up closes its socket, which a backend waiting
    // for a lock would otherwise not notice until the wait ends: the check
    // ends such a backend, and its transaction, within a quarter second.
    std::string options = "-c client_connection_check_interval=250";
    if (settings.idle_limit.count() > 0) {
        options += " -c idle_in_transaction_session_timeout=" +
                   std::to_string(settings.idle_limit.count());
    }
    // Entries before dbname are defaults that the URI may override. The
    // keepalives find a server whose machine or network is gone within about
    // a minute, where a statement would otherwise wait for its reply for the
    // system's two hours.
    const char *const keywords[] = {
        "connect_timeout",     "application_name", "options", "keepalives_idle",
        "keepalives_interval", "keepalives_count", "dbname",  nullptr};
    const char *const values[] = {"10", "table_server",       options.c_str(), "30", "10",
                                  "3",  settings.uri.c_str(), nullptr};
    // Started rather than made at once, so that the notices are silenced
    // before the first byte is read: a server that shuts down as the
    // connection is made sends its last words then.
    m_conn.reset(PQconnectStartParams(keywords, values, 1));
    try {
        if (!m_conn) throw PgError(PgFailure::connection, "", "out of memory");
        PGconn *conn = m_conn.get();
        PQsetNoticeProcessor(conn, ignore_notice, nullptr);
        // A refusal shows its SQLSTATE only in a verbose message.
        PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
        if (PQstatus(conn) != CONNECTION_BAD && !finish_connecting(conn, settings.limit.get())) {
            throw PgError(PgFailure::connection, "", "timeout expired");
        }
        if (PQstatus(conn) != CONNECTION_OK) {
            std::string detail = first_line(PQerrorMessage(conn));
            const std::string sqlstate = take_sqlstate(detail);
            throw PgError(PgFailure::connection, sqlstate, detail);
        }
        PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
        if (PQsetnonblocking(conn, 1) != 0) {
            throw PgError(PgFailure::connection, "", first_line(PQerrorMessage(conn)));
        }
    } catch (const PgError &error) {
        m_conn.reset();
        if (settings.reachability) settings.reachability->unreachable(error);
        throw;
    }
    if (settings.reachability) settings.reachability->connected();
}

PgResult PgConnection::checked(PGresult *raw) {
    PgResult result(raw);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char *field = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string sqlstate = field != nullptr ? field : "";
    // FATAL ends the session (a shutdown, the idle limit), and its end may
    // not have been read yet.
    const char *severity =
        result ? PQresultErrorField(result.get(), PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
    const bool ends_session = severity != nullptr && (std::strcmp(severity, "FATAL") == 0 ||
                                                      std::strcmp(severity, "PANIC") == 0);
    const PgFailure failure = ends_session || PQstatus(m_conn.get()) == CONNECTION_BAD
                                  ? PgFailure::connection
                                  : classify(sqlstate);
    throw PgError(failure, sqlstate, first_line(PQerrorMessage(m_conn.get())));
}

PgResult PgConnection::run(const char *sql, std::initializer_list<std::string_view> params) {
    std::vector<PgResult> results;
    pipeline({{sql, std::vector<std::string_view>(params)}}, 1, results);
    return std::move(results.front());
}

std::vector<PgResult> PgConnection::run_batch(const std::vector<PgStatement> &statements) {
    std::vector<PgResult> results;
    pipeline(statements, statements.size(), results);
    return results;
}

std::vector<PgResult> PgConnection::commit_batch(const std::vector<PgStatement> &body) {
    if (!m_conn) throw PgError(PgFailure::connection, "", "the connection was given up");
    const std::size_t id_at = body.size();
    std::vector<PgStatement> statements;
    statements.reserve(id_at + 2);
    statements.insert(statements.end(), body.begin(), body.end());
    statements.push_back({TRANSACTION_ID, {}});
    statements.push_back({"COMMIT", {}});
    std::vector<PgResult> results;
    try {
        // The flush after the id sends it, and every result before it, ahead
        // of COMMIT: whenever COMMIT may have run, they have been sent.
        pipeline(statements, id_at, results);
    } catch (const PgError &error) {
        // Any other failure aborted the pipeline before COMMIT, and so did
        // a refusal of PostgreSQL's own (its SQLSTATE) of a statement before
        // it, such as the end of a session that a shutdown terminates.
        if (error.failure() != PgFailure::connection) throw;
        if (results.size() <= id_at) {
            if (!error.sqlstate().empty()) throw;
            throw PgError(PgFailure::unknown, "", error.detail() + ", with COMMIT sent");
        }
        if (results.size() < statements.size()) {
            if (pg_is_null(results[id_at], 0, 0)) throw;  // it wrote nothing
            const std::string status = xact_status(pg_bytes(results[id_at], 0, 0));
            if (status == "aborted") throw;
            if (status != "committed") {
                throw PgError(PgFailure::unknown, "", error.detail() + " during COMMIT");
            }
        }
    }
    results.resize(id_at);
    return results;
}

std::string PgConnection::xact_status(const std::string &xid) {
    const PgLimit *limit = m_settings.limit.get();
    auto pause = std::chrono::milliseconds(10);
    const auto longer = [&pause] { pause = std::min(pause * 2, std::chrono::milliseconds(200)); };
    for (;;) {
        try {
            PgConnection asker(m_settings);
            for (;;) {
                const PgResult result = asker.run(TRANSACTION_STATUS, {xid});
                // NULL: too old to be known, which a transaction of the
                // moment never is.
                const std::string status = pg_is_null(result, 0, 0) ? "" : pg_bytes(result, 0, 0);
                // "in progress": its backend has not yet seen the end.
                if (status != "in progress") return status;
                if (!pause_within(limit, pause)) return "";
                longer();
            }
        } catch (const PgError &error) {
            // An id past any that PostgreSQL knows: a crash took the
            // transaction's every trace, as it does only to one that had not
            // committed.
            if (error.sqlstate() == "22023") return "aborted";
            // Otherwise not reachable yet (a restart, a recovery): try again.
        }
        if (!pause_within(limit, pause)) return "";
        longer();
    }
}

void PgConnection::pipeline(const std::vector<PgStatement> &statements, std::size_t flush_after,
                            std::vector<PgResult> &results) {
    if (!m_conn) throw PgError(PgFailure::connection, "", "the connection was given up");
    PGconn *conn = m_conn.get();
    // Per statement, the name it runs under, and whether this pipeline
    // prepares it; a name counts as prepared once its prepare has worked.
    std::vector<std::pair<std::string, bool>> names;
    std::map<std::string_view, std::size_t> preparing;
    bool sent = PQenterPipelineMode(conn) == 1;
    for (std::size_t i = 0; i < statements.size() && sent; ++i) {
        const PgStatement &statement = statements[i];
        const auto known = m_prepared.find(std::string_view(statement.sql));
        const auto queued = preparing.find(statement.sql);
        if (known != m_prepared.end()) {
            names.emplace_back(known->second, false);
        } else if (queued != preparing.end()) {
            names.emplace_back(names[queued->second].first, false);
        } else {
            names.emplace_back("tk" + std::to_string(m_next_name++), true);
            preparing.emplace(statement.sql, i);
            sent = PQsendPrepare(conn, names[i].first.c_str(), statement.sql, 0, nullptr) == 1;
        }
        const Params p(statement.params);
        sent = sent && PQsendQueryPrepared(conn, names[i].first.c_str(), p.count(), p.values.data(),
                                           p.lengths.data(), p.formats.data(), 1) == 1;
        if (i == flush_after) sent = sent && PQsendFlushRequest(conn) == 1;
    }
    if (!sent || PQpipelineSync(conn) != 1) give_up(first_line(PQerrorMessage(conn)));
    flush_output();
    std::unique_ptr<PgError> failure;
    // A statement's results, and a prepare's, end with a null; a null first
    // means the connection is gone.
    const auto take = [this](const char *what) {
        PgResult result = next_result();
        if (!result) give_up(what);
        while (next_result()) {
        }
        return result;
    };
    const auto keep = [&](PgResult result) {
        if (failure) return false;  // not run: the pipeline was aborted
        try {
            results.push_back(checked(result.release()));
            return true;
        } catch (const PgError &error) {
            failure = std::make_unique<PgError>(error);
            return false;
        }
    };
    try {
        for (std::size_t i = 0; i < statements.size(); ++i) {
            if (names[i].second && keep(take("the connection was lost"))) {
                results.pop_back();
                m_prepared.emplace(statements[i].sql, names[i].first);
            }
            keep(take("the connection was lost"));
        }
        const PgResult sync = next_result();
        if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
            PQexitPipelineMode(conn) != 1) {
            give_up(first_line(PQerrorMessage(conn)));
        }
    } catch (const PgError &) {
        // A statement that failed aborted the rest: its failure is the news.
        if (failure) throw *failure;
        throw;
    }
    if (failure) throw *failure;
}

void PgConnection::flush_output() {
    for (;;) {
        const int left = PQflush(m_conn.get());
        if (left == 0) return;
        if (left < 0) give_up(first_line(PQerrorMessage(m_conn.get())));
        wait_for_socket(true);
        // What PostgreSQL sends meanwhile must be read, or both may wait.
        if (PQconsumeInput(m_conn.get()) == 0) give_up(first_line(PQerrorMessage(m_conn.get())));
    }
}

PgResult PgConnection::next_result() {
    PGconn *conn = m_conn.get();
    while (PQisBusy(conn) == 1) {
        wait_for_socket(false);
        if (PQconsumeInput(conn) == 0) {
            // The end of the stream: what came before it still counts.
            if (PQisBusy(conn) == 1) give_up(first_line(PQerrorMessage(conn)));
        }
    }
    return PgResult(PQgetResult(conn));
}

void PgConnection::wait_for_socket(bool for_output) {
    const short events = for_output ? POLLIN | POLLOUT : POLLIN;
    if (!wait_until_ready(PQsocket(m_conn.get()), events, m_settings.limit.get(),
                          Clock::time_point::max())) {
        give_up("no reply from PostgreSQL in time");
    }
}

void PgConnection::give_up(const std::string &detail) {
    // Closing the socket is the one way to stop waiting that cannot block:
    // PostgreSQL rolls back what the connection left open.
    m_conn.reset();
    m_prepared.clear();
    throw PgError(PgFailure::connection, "", detail);
}

void PgConnection::run_script(const std::string &sql) {
    if (!m_conn) throw PgError(PgFailure::connection, "", "the connection was given up");
    if (PQsendQuery(m_conn.get(), sql.c_str()) != 1) {
        give_up(first_line(PQerrorMessage(m_conn.get())));
    }
    flush_output();
    std::unique_ptr<PgError> failure;
    while (PgResult result = next_result()) {
        if (failure) continue;
        try {
            checked(result.release());
        } catch (const PgError &error) {
            failure = std::make_unique<PgError>(error);
        }
    }
    if (failure) throw *failure;
}

bool PgConnection::still_open() {
    if (!m_conn || PQstatus(m_conn.get()) != CONNECTION_OK) return false;
    pollfd ready{PQsocket(m_conn.get()), POLLIN, 0};
    // An idle connection has nothing to read unless the server is closing it
    // (its last message, then the end of the stream, which may come apart).
    // Anything else is rare enough to cost a new connection: a batch sent on
    // a connection that is closing could leave its COMMIT's outcome unknown.
    return poll(&ready, 1, 0) == 0;
}

std::string pg_bytes(const PgResult &result, int row, int column) {
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}
