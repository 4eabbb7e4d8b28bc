#include "pg_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// Drives a connection started by PQconnectStartParams to its end, within its
// connect_timeout. False when the time ran out.
bool finish_connecting(PGconn *conn) {
    const int limit_ms = connect_limit_ms(conn);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (PostgresPollingStatusType polling = PGRES_POLLING_WRITING;;) {
        if (polling == PGRES_POLLING_OK || polling == PGRES_POLLING_FAILED) return true;
        int wait_ms = -1;
        if (limit_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(left.count());
        }
        const short wanted = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        pollfd ready{PQsocket(conn), wanted, 0};
        const int got = poll(&ready, 1, wait_ms);
        if (got < 0 && errno != EINTR) return true;  // PQconnectPoll then names the fault
        if (got != 0) polling = PQconnectPoll(conn);
    }
}

std::string first_line(const char *text) {
    std::string line = text != nullptr ? text : "";
    line = line.substr(0, line.find('\n'));
    return line.empty() ? "unknown reason" : line;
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

PgConnection::PgConnection(const PgSettings &settings) {
    const std::string options = settings.idle_limit.count() > 0
                                    ? "-c idle_in_transaction_session_timeout=" +
                                          std::to_string(settings.idle_limit.count())
                                    : "";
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
    if (!m_conn) throw PgError(PgFailure::connection, "", "out of memory");
    PQsetNoticeProcessor(m_conn.get(), ignore_notice, nullptr);
    if (PQstatus(m_conn.get()) != CONNECTION_BAD && !finish_connecting(m_conn.get())) {
        throw PgError(PgFailure::connection, "", "timeout expired");
    }
    if (PQstatus(m_conn.get()) != CONNECTION_OK) {
        throw PgError(PgFailure::connection, "", first_line(PQerrorMessage(m_conn.get())));
    }
    m_canceller.reset(PQgetCancel(m_conn.get()), PgCancelFree());
}

PgResult PgConnection::checked(PGresult *raw) {
    PgResult result(raw);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char *field = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    const std::string sqlstate = field != nullptr ? field : "";
    const PgFailure failure =
        PQstatus(m_conn.get()) == CONNECTION_BAD ? PgFailure::connection : classify(sqlstate);
    throw PgError(failure, sqlstate, first_line(PQerrorMessage(m_conn.get())));
}

PgResult PgConnection::run(const char *sql, std::initializer_list<std::string_view> params) {
    const Params p(params);
    return checked(PQexecParams(m_conn.get(), sql, p.count(), nullptr, p.values.data(),
                                p.lengths.data(), p.formats.data(), 1));
}

std::vector<PgResult> PgConnection::run_batch(const std::vector<PgStatement> &statements) {
    PGconn *conn = m_conn.get();
    bool sent = PQenterPipelineMode(conn) == 1;
    for (const PgStatement &statement : statements) {
        const Params p(statement.params);
        sent = sent && PQsendQueryParams(conn, statement.sql, p.count(), nullptr, p.values.data(),
                                         p.lengths.data(), p.formats.data(), 1) == 1;
    }
    const auto lost = [conn] {
        return PgError(PgFailure::connection, "", first_line(PQerrorMessage(conn)));
    };
    if (!sent || PQpipelineSync(conn) != 1) throw lost();
    std::vector<PgResult> results;
    std::unique_ptr<PgError> failure;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        // Each statement's results end with a null; a null first means the
        // connection is gone.
        PGresult *first = PQgetResult(conn);
        if (first == nullptr) throw lost();
        PgResult result(first);
        while (PGresult *rest = PQgetResult(conn)) {
            PQclear(rest);
        }
        if (failure) continue;  // not run: the pipeline was aborted
        try {
            results.push_back(checked(result.release()));
        } catch (const PgError &error) {
            failure = std::make_unique<PgError>(error);
        }
    }
    const PgResult sync(PQgetResult(conn));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC ||
        PQexitPipelineMode(conn) != 1) {
        throw lost();
    }
    if (failure) throw *failure;
    return results;
}

void PgConnection::run_script(const std::string &sql) {
    checked(PQexec(m_conn.get(), sql.c_str()));
}

bool PgConnection::still_open() {
    if (PQstatus(m_conn.get()) != CONNECTION_OK) return false;
    pollfd ready{PQsocket(m_conn.get()), POLLIN, 0};
    // An idle connection has nothing to read unless the server is closing it
    // (its last message and the end of the stream) or sent a notice.
    if (poll(&ready, 1, 0) > 0 && PQconsumeInput(m_conn.get()) == 0) return false;
    while (PGnotify *notice = PQnotifies(m_conn.get())) {
        PQfreemem(notice);
    }
    return PQstatus(m_conn.get()) == CONNECTION_OK;
}

std::string pg_bytes(const PgResult &result, int row, int column) {
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}
