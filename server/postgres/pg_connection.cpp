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
#include <optional>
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

PgConnection::PgConnection(const PgSettings &settings)
    : m_settings(settings), m_socket(settings.loop) {}

Task<> PgConnection::connect() {
    if (m_settings.loop == nullptr) {
        open_in_place();
        co_return;
    }
    // The name lookup and the password file may block: not on the loop.
    co_await m_settings.loop->apart([this] { open_in_place(); });
}

void PgConnection::open_in_place() {
    // A connection that gives up closes its socket, which a backend waiting
    // for a lock would otherwise not notice until the wait ends: the check
    // ends such a backend, and its transaction, within a quarter second.
    std::string options = "-c client_connection_check_interval=250";
    if (m_settings.idle_limit.count() > 0) {
        options += " -c idle_in_transaction_session_timeout=" +
                   std::to_string(m_settings.idle_limit.count());
    }
    // Entries before dbname are defaults that the URI may override. The
    // keepalives find a server whose machine or network is gone within about
    // a minute, where a statement would otherwise wait for its reply for the
    // system's two hours.
    const char *const keywords[] = {
        "connect_timeout",     "application_name", "options", "keepalives_idle",
        "keepalives_interval", "keepalives_count", "dbname",  nullptr};
    const char *const values[] = {"10", "table_server",         options.c_str(), "30", "10",
                                  "3",  m_settings.uri.c_str(), nullptr};
    // Started rather than made at once, so that the notices are silenced
    // before the first byte is read: a server that shuts down as the
    // connection is made sends its last words then.
    m_conn.reset(PQconnectStartParams(keywords, values, 1));
    std::optional<PgError> failure;
    try {
        if (!m_conn) throw PgError(PgFailure::connection, "", "out of memory");
        PGconn *conn = m_conn.get();
        PQsetNoticeProcessor(conn, ignore_notice, nullptr);
        // A refusal shows its SQLSTATE only in a verbose message.
        PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
        const bool in_time = PQstatus(conn) == CONNECTION_BAD || finish_connecting();
        if (!in_time) throw PgError(PgFailure::connection, "", "timeout expired");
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
        failure = error;
    }
    if (failure) {
        m_conn.reset();
        if (m_settings.reachability) m_settings.reachability->unreachable(*failure);
        throw *failure;
    }
    if (m_settings.reachability) m_settings.reachability->connected();
}

bool PgConnection::finish_connecting() {
    PGconn *conn = m_conn.get();
    const int limit_ms = connect_limit_ms(conn);
    const Clock::time_point bound = limit_ms < 0
                                        ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(limit_ms);
    const PgLimit *limit = m_settings.limit.get();
    for (PostgresPollingStatusType polling = PGRES_POLLING_WRITING;;) {
        if (polling == PGRES_POLLING_OK || polling == PGRES_POLLING_FAILED) return true;
        const bool for_output = polling != PGRES_POLLING_READING;
        if (!pg_wait_in_place(PQsocket(conn), for_output, limit, bound)) {
            return Clock::now() < pg_end_of(limit, bound);  // PQconnectPoll names the fault
        }
        polling = PQconnectPoll(conn);
    }
}

Task<bool> PgConnection::pause_within(std::chrono::milliseconds pause) {
    const PgLimit *limit = m_settings.limit.get();
    if (limit == nullptr) co_return false;
    co_await m_socket.ready(-1, false, limit, Clock::now() + pause);
    co_return Clock::now() < limit->end();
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

Task<PgResult> PgConnection::run(const char *sql, std::vector<std::string_view> params) {
    // Not a braced list: GCC 12 rejects an initializer list kept across a
    // co_await ("array used as initializer").
    std::vector<PgStatement> statement(1);
    statement[0] = {sql, std::move(params)};
    std::vector<PgResult> results;
    co_await pipeline(statement, 1, results);
    co_return std::move(results.front());
}

Task<std::vector<PgResult>> PgConnection::run_batch(const std::vector<PgStatement> &statements) {
    std::vector<PgResult> results;
    co_await pipeline(statements, statements.size(), results);
    co_return results;
}

Task<std::vector<PgResult>> PgConnection::commit_batch(const std::vector<PgStatement> &body) {
    if (!m_conn) throw PgError(PgFailure::connection, "", "the connection was given up");
    const std::size_t id_at = body.size();
    std::vector<PgStatement> statements;
    statements.reserve(id_at + 2);
    statements.insert(statements.end(), body.begin(), body.end());
    statements.push_back({TRANSACTION_ID, {}});
    statements.push_back({"COMMIT", {}});
    std::vector<PgResult> results;
    std::optional<PgError> lost;
    try {
        // The flush after the id sends it, and every result before it, ahead
        // of COMMIT: whenever COMMIT may have run, they have been sent.
        co_await pipeline(statements, id_at, results);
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
            lost = error;
        }
    }
    if (lost) {
        const std::string status = co_await xact_status(pg_bytes(results[id_at], 0, 0));
        if (status == "aborted") throw *lost;
        if (status != "committed") {
            throw PgError(PgFailure::unknown, "", lost->detail() + " during COMMIT");
        }
    }
    results.resize(id_at);
    co_return results;
}

Task<std::string> PgConnection::xact_status(std::string xid) {
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        try {
            PgConnection asker(m_settings);
            co_await asker.connect();
            for (;;) {
                std::vector<std::string_view> params(1, xid);
                const PgResult result = co_await asker.run(TRANSACTION_STATUS, std::move(params));
                // NULL: too old to be known, which a transaction of the
                // moment never is.
                const std::string status = pg_is_null(result, 0, 0) ? "" : pg_bytes(result, 0, 0);
                // "in progress": its backend has not yet seen the end.
                if (status != "in progress") co_return status;
                const bool paused = co_await pause_within(pause);
                if (!paused) co_return std::string();
                pause = std::min(pause * 2, std::chrono::milliseconds(200));
            }
        } catch (const PgError &error) {
            // An id past any that PostgreSQL knows: a crash took the
            // transaction's every trace, as it does only to one that had not
            // committed.
            if (error.sqlstate() == "22023") co_return std::string("aborted");
            // Otherwise not reachable yet (a restart, a recovery): try again.
        }
        const bool paused = co_await pause_within(pause);
        if (!paused) co_return std::string();
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

bool PgConnection::send(const std::vector<PgStatement> &statements, std::size_t flush_after,
                        std::vector<std::pair<std::string, bool>> &names) {
    PGconn *conn = m_conn.get();
    std::map<std::string_view, std::size_t> preparing;
    if (PQenterPipelineMode(conn) != 1) return false;
    for (std::size_t i = 0; i < statements.size(); ++i) {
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
            if (PQsendPrepare(conn, names[i].first.c_str(), statement.sql, 0, nullptr) != 1) {
                return false;
            }
        }
        const Params p(statement.params);
        if (PQsendQueryPrepared(conn, names[i].first.c_str(), p.count(), p.values.data(),
                                p.lengths.data(), p.formats.data(), 1) != 1) {
            return false;
        }
        if (i == flush_after && PQsendFlushRequest(conn) != 1) return false;
    }
    return PQpipelineSync(conn) == 1;
}

Task<> PgConnection::pipeline(const std::vector<PgStatement> &statements, std::size_t flush_after,
                              std::vector<PgResult> &results) {
    if (!m_conn) throw PgError(PgFailure::connection, "", "the connection was given up");
    // Per statement, the name it runs under, and whether this pipeline
    // prepares it; a name counts as prepared once its prepare has worked.
    std::vector<std::pair<std::string, bool>> names;
    names.reserve(statements.size());
    if (!send(statements, flush_after, names)) throw give_up(first_line(PQerrorMessage(m_conn.get())));
    co_await flush_output();
    std::optional<PgError> failure;
    // Keeps a statement's result, or its failure: the first one aborted
    // the rest of the pipeline, whose results are only read.
    const auto keep = [&](PgResult result) {
        if (failure) return false;
        try {
            results.push_back(checked(result.release()));
            return true;
        } catch (const PgError &error) {
            failure = error;
            return false;
        }
    };
    try {
        for (std::size_t i = 0; i < statements.size(); ++i) {
            // A prepare's results, and a statement's, end with a null; a
            // null first means the connection is gone.
            for (int step = names[i].second ? 0 : 1; step < 2; ++step) {
                PgResult result = co_await next_result();
                if (!result) throw give_up("the connection was lost");
                for (PgResult rest = co_await next_result(); rest;) {
                    rest = co_await next_result();
                }
                if (keep(std::move(result)) && step == 0) {
                    results.pop_back();
                    m_prepared.emplace(statements[i].sql, names[i].first);
                }
            }
        }
        const PgResult sync = co_await next_result();
        if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
            PQexitPipelineMode(m_conn.get()) != 1) {
            throw give_up(first_line(PQerrorMessage(m_conn.get())));
        }
    } catch (const PgError &) {
        // A statement that failed aborted the rest: its failure is the news.
        if (failure) throw *failure;
        throw;
    }
    if (failure) throw *failure;
}

Task<> PgConnection::flush_output() {
    for (;;) {
        const int left = PQflush(m_conn.get());
        if (left == 0) co_return;
        if (left < 0) throw give_up(first_line(PQerrorMessage(m_conn.get())));
        co_await wait_for_socket(true);
        // What PostgreSQL sends meanwhile must be read, or both may wait.
        if (PQconsumeInput(m_conn.get()) == 0) throw give_up(first_line(PQerrorMessage(m_conn.get())));
    }
}

Task<> PgConnection::read_result() {
    PGconn *conn = m_conn.get();
    while (PQisBusy(conn) == 1) {
        co_await wait_for_socket(false);
        if (PQconsumeInput(conn) == 0) {
            // The end of the stream: what came before it still counts.
            if (PQisBusy(conn) == 1) throw give_up(first_line(PQerrorMessage(conn)));
        }
    }
}

Task<PgResult> PgConnection::next_result() {
    if (PQisBusy(m_conn.get()) == 1) {
        co_await read_result();
    }
    co_return take_result();
}

Task<> PgConnection::wait_for_socket(bool for_output) {
    const bool ready = co_await m_socket.ready(PQsocket(m_conn.get()), for_output,
                                               m_settings.limit.get(), Clock::time_point::max());
    if (!ready) throw give_up("no reply from PostgreSQL in time");
}

PgError PgConnection::give_up(const std::string &detail) {
    // Closing the socket is the one way to stop waiting that cannot block:
    // PostgreSQL rolls back what the connection left open.
    m_socket.forget();
    m_conn.reset();
    m_prepared.clear();
    return PgError(PgFailure::connection, "", detail);
}

Task<> PgConnection::run_script(const char *sql) {
    if (!m_conn) throw PgError(PgFailure::connection, "", "the connection was given up");
    if (PQsendQuery(m_conn.get(), sql) != 1) throw give_up(first_line(PQerrorMessage(m_conn.get())));
    co_await flush_output();
    std::optional<PgError> failure;
    for (;;) {
        PgResult result = co_await next_result();
        if (!result) break;
        if (failure) continue;
        try {
            checked(result.release());
        } catch (const PgError &error) {
            failure = error;
        }
    }
    if (failure) throw *failure;
}

bool PgConnection::still_open() {
    if (!m_conn || PQstatus(m_conn.get()) != CONNECTION_OK) return false;
    // An idle connection has nothing to read unless the server is closing it
    // (its last message, then the end of the stream, which may come apart).
    // Anything else is rare enough to cost a new connection: a batch sent on
    // a connection that is closing could leave its COMMIT's outcome unknown.
    if (m_settings.loop != nullptr) return !m_socket.spoke_unasked();
    pollfd ready{PQsocket(m_conn.get()), POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

std::string pg_bytes(const PgResult &result, int row, int column) {
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}
