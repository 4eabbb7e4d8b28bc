#include "pg_store_ops.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>

namespace {

// Every statement names its tables with the schema, whatever the search_path.
const char *const SCHEMA_V1 =
    "CREATE SCHEMA IF NOT EXISTS tablekit;"
    "CREATE TABLE tablekit.schema_version (version integer NOT NULL);"
    "CREATE TABLE tablekit.names (name bytea PRIMARY KEY);"
    "CREATE TABLE tablekit.tables (name bytea PRIMARY KEY REFERENCES tablekit.names (name));"
    "CREATE TABLE tablekit.cells ("
    "  table_name bytea NOT NULL REFERENCES tablekit.tables (name),"
    "  key bytea NOT NULL,"
    "  value bytea NOT NULL,"
    "  PRIMARY KEY (table_name, key));"
    "INSERT INTO tablekit.schema_version VALUES (1);";

// Servers starting together take turns at the schema. The key is "tablekit"
// in ASCII, a number no other user of the database is likely to pick.
const char *const LOCK_SCHEMA = "SELECT pg_advisory_xact_lock(8386668914233436532)";

const char *const ADD_NAME =
    "INSERT INTO tablekit.names (name) VALUES ($1) ON CONFLICT (name) DO NOTHING";
// Each lock finds no row when the name has none in names yet.
const char *const LOCK_SHARED = "SELECT 1 FROM tablekit.names WHERE name = $1 FOR SHARE";
const char *const LOCK_EXCLUSIVE = "SELECT 1 FROM tablekit.names WHERE name = $1 FOR UPDATE";
// A create takes no lock, and so does not wait, when the table exists.
const char *const LOCK_SHARED_TO_CREATE =
    "SELECT 1 FROM tablekit.names WHERE name = $1"
    " AND NOT EXISTS (SELECT 1 FROM tablekit.tables WHERE name = $1) FOR SHARE";
const char *const LOCK_EXCLUSIVE_TO_CREATE =
    "SELECT 1 FROM tablekit.names WHERE name = $1"
    " AND NOT EXISTS (SELECT 1 FROM tablekit.tables WHERE name = $1) FOR UPDATE";
const char *const TABLE_EXISTS = "SELECT 1 FROM tablekit.tables WHERE name = $1";
// Making a table and writing a cell do nothing when the name has no row, so
// that a batch whose lock found none changes nothing.
const char *const MAKE_TABLE =
    "INSERT INTO tablekit.tables (name) SELECT name FROM tablekit.names WHERE name = $1"
    " ON CONFLICT (name) DO NOTHING RETURNING 1";
const char *const READ_CELL = "SELECT value FROM tablekit.cells WHERE table_name = $1 AND key = $2";
const char *const WRITE_CELL =
    "INSERT INTO tablekit.cells (table_name, key, value)"
    " SELECT name, $2::bytea, $3::bytea FROM tablekit.tables WHERE name = $1"
    " ON CONFLICT (table_name, key) DO UPDATE SET value = EXCLUDED.value";

// Read committed, whatever the database's default: each statement sees what
// was committed before it began, so a read after a lock wait sees the
// holder's commit.
const char *const BEGIN = "BEGIN ISOLATION LEVEL READ COMMITTED";
const char *const SAVEPOINT = "SAVEPOINT tablekit_use";
const char *const RELEASE = "RELEASE SAVEPOINT tablekit_use";
const char *const UNDO_USE = "ROLLBACK TO SAVEPOINT tablekit_use; RELEASE SAVEPOINT tablekit_use";

const char *const SET_LOCK_TIMEOUT = "SELECT set_config('lock_timeout', $1, true)";

// The milliseconds left until the deadline, as lock_timeout takes them (0
// for none). A deadline already passed fails as a lock timeout would.
std::string lock_timeout(StoreDeadline deadline) {
    if (deadline == StoreDeadline::max()) return "0";
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw PgError(PgFailure::lock_timeout, "55P03", "deadline passed");
    return std::to_string(std::min<long long>(left.count(), INT_MAX));
}

bool found(const PgResult &result) { return pg_rows(result) > 0; }

// The statements that commit a name's row in a transaction of their own.
// timeout must outlive them.
std::vector<PgStatement> add_name_batch(const std::string &table, const std::string &timeout) {
    return {{BEGIN, {}}, {SET_LOCK_TIMEOUT, {timeout}}, {ADD_NAME, {table}}, {"COMMIT", {}}};
}

// Ends a PostgreSQL transaction that failed or is given up; a connection that
// cannot even roll back is dropped, which makes PostgreSQL roll back.
void roll_back(PgLink &link) {
    if (!link.connected()) return;
    try {
        link.connection().run_script("ROLLBACK");
    } catch (const PgError &) {
        link.drop();
    }
}

StoreResult failure(PgLink &link, const PgError &error, const std::string &table,
                    bool in_transaction) {
    StoreResult result;
    result.status = StoreStatus::failed;
    result.rolled_back = in_transaction;
    const std::string rolled_back = in_transaction ? "; transaction rolled back" : "";
    switch (error.failure()) {
        case PgFailure::deadlock:
            result.error = deadlock_text(table, in_transaction);
            break;
        case PgFailure::lock_timeout:
            result.error = "timed out waiting for table " + table + rolled_back;
            break;
        case PgFailure::canceled:
        case PgFailure::connection:
            result.error = STORE_UNAVAILABLE;
            break;
        case PgFailure::unknown:
            result.status = StoreStatus::unknown;
            result.error = error.detail();
            break;
        case PgFailure::other:
            result.error = "store failed with SQLSTATE " + error.sqlstate() + rolled_back;
            break;
    }
    if (error.failure() == PgFailure::connection || error.failure() == PgFailure::unknown) {
        link.drop();
    } else {
        roll_back(link);
    }
    return result;
}

StoreResult with_status(StoreStatus status) {
    StoreResult result;
    result.status = status;
    return result;
}

// A get's result from the rows of READ_CELL.
StoreResult cell_result(const PgResult &cell) {
    if (!found(cell)) return with_status(StoreStatus::no_key);
    StoreResult result;
    result.value = pg_bytes(cell, 0, 0);
    return result;
}

// Runs a plain operation's statements as one PostgreSQL transaction in one
// round trip and returns their results. A set or create commits the name's
// row first, in the same round trip, so that its lock always finds the row.
StoreResult plain(PgLink &link, const std::string &table, StoreDeadline deadline, bool adds_name,
                  const std::vector<PgStatement> &body,
                  StoreResult (*answer)(const std::vector<PgResult> &)) {
    try {
        const std::string timeout = lock_timeout(deadline);
        std::vector<PgStatement> statements;
        if (adds_name) statements = add_name_batch(table, timeout);
        const std::size_t first = statements.size() + 2;
        statements.insert(statements.end(), {{BEGIN, {}}, {SET_LOCK_TIMEOUT, {timeout}}});
        statements.insert(statements.end(), body.begin(), body.end());
        std::vector<PgResult> results = link.begin_commit(statements);
        results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(first));
        return answer(results);
    } catch (const PgError &error) {
        return failure(link, error, table, false);
    }
}

// Runs the statements of a transaction's operation in one round trip, with
// the BEGIN in front when it is the first; returns their results.
std::vector<PgResult> run_in(PgLink &link, TxProgress &tx, std::vector<PgStatement> statements) {
    if (tx.begun) return link.connection().run_batch(statements);
    statements.insert(statements.begin(), {BEGIN, {}});
    std::vector<PgResult> results = link.begin_batch(statements);
    tx.begun = true;
    results.erase(results.begin());
    return results;
}

// Runs a transaction's operation, whose statements go through run_in. A
// failure ends the transaction.
template <class Body>
StoreResult in_transaction(PgLink &link, TxProgress &tx, const std::string &table, Body body) {
    try {
        return body();
    } catch (const PgError &error) {
        tx = TxProgress();
        return failure(link, error, table, true);
    }
}

// The statements of a transaction's first use of a table: a savepoint, so
// that the use can be undone and its lock given back, then the lock's
// timeout and the body.
std::vector<PgStatement> first_use(const std::string &timeout, std::vector<PgStatement> body) {
    body.insert(body.begin(), {{SAVEPOINT, {}}, {SET_LOCK_TIMEOUT, {timeout}}});
    return body;
}

// Commits the row of a name that has none, for a transaction that is to lock
// it. A transaction holding no table yet is simply begun again afterwards;
// one that holds tables must keep them, so the row is committed on the
// store's other connection.
void add_name(PgLink &link, TxProgress &tx, const std::string &table, StoreDeadline deadline) {
    if (!tx.held.empty()) {
        link.aside().add_name(table, deadline);
        return;
    }
    if (tx.begun) link.connection().run_script("ROLLBACK");
    tx.begun = false;
    const std::string timeout = lock_timeout(deadline);
    link.begin_batch(add_name_batch(table, timeout));
}

// Runs attempt, which returns nothing when the name had no row (and then has
// undone what it did); then commits the row and runs attempt again. Rows of
// names are never removed, so the second attempt finds it.
template <class Attempt>
StoreResult with_name(PgLink &link, TxProgress &tx, const std::string &table,
                      StoreDeadline deadline, Attempt attempt) {
    return in_transaction(link, tx, table, [&] {
        if (std::optional<StoreResult> result = attempt()) return *result;
        add_name(link, tx, table, deadline);
        return attempt().value_or(with_status(StoreStatus::no_table));
    });
}

}  // namespace

void PgAside::add_name(const std::string &table, StoreDeadline deadline) {
    MutexLock guard(m_mutex);
    try {
        const std::string timeout = lock_timeout(deadline);
        m_settings.limit->set_deadline(deadline);
        if (!m_conn || !m_conn->still_open()) m_conn = std::make_unique<PgConnection>(m_settings);
        m_conn->run_batch(add_name_batch(table, timeout));
    } catch (const PgError &) {
        m_conn.reset();  // which rolls back what the batch left open
        throw;
    }
}

PgLink::PgLink(const PgSettings &settings, PgAside &aside)
    : m_settings(settings), m_aside(aside) {}

bool PgLink::connect_if_needed() {
    if (m_conn && m_conn->still_open()) return false;
    m_conn.reset();
    m_conn = std::make_unique<PgConnection>(m_settings);
    return true;
}

template <class Start>
auto PgLink::first_on_open(Start start) {
    const bool fresh = connect_if_needed();
    try {
        return start(*m_conn);
    } catch (const PgError &error) {
        if (error.failure() != PgFailure::connection || fresh) throw;
    }
    drop();
    connect_if_needed();
    return start(*m_conn);
}

std::vector<PgResult> PgLink::begin_batch(const std::vector<PgStatement> &statements) {
    return first_on_open([&](PgConnection &conn) { return conn.run_batch(statements); });
}

std::vector<PgResult> PgLink::begin_commit(const std::vector<PgStatement> &statements) {
    return first_on_open([&](PgConnection &conn) { return conn.commit_batch(statements); });
}

void pg_setup_schema(PgConnection &conn, const std::string &target) {
    conn.run_script(BEGIN);
    conn.run(LOCK_SCHEMA);
    const PgResult exists =
        conn.run("SELECT (to_regclass('tablekit.schema_version') IS NOT NULL)::text");
    if (pg_bytes(exists, 0, 0) != "true") {
        conn.run_script(SCHEMA_V1);
    } else {
        const PgResult version = conn.run("SELECT version::text FROM tablekit.schema_version");
        if (!found(version)) {
            throw PgStoreError("the tables at " + target +
                               " have no schema version: tablekit.schema_version is empty");
        }
        const std::string number = pg_bytes(version, 0, 0);
        if (number != std::to_string(PG_SCHEMA_VERSION)) {
            throw PgStoreError("the tables at " + target + " have schema version " + number +
                               ", this server reads version " +
                               std::to_string(PG_SCHEMA_VERSION));
        }
    }
    conn.run_script("COMMIT");
}

// A name without a row has no table, and a get adds none.
StoreResult pg_plain_get(PgLink &link, const std::string &table, const std::string &key,
                         StoreDeadline deadline) {
    return plain(link, table, deadline, false,
                 {{LOCK_SHARED, {table}}, {TABLE_EXISTS, {table}}, {READ_CELL, {table, key}}},
                 [](const std::vector<PgResult> &results) {
                     if (!found(results[0]) || !found(results[1])) {
                         return with_status(StoreStatus::no_table);
                     }
                     return cell_result(results[2]);
                 });
}

StoreResult pg_plain_set(PgLink &link, const std::string &table, const std::string &key,
                         const std::string &value, StoreDeadline deadline) {
    return plain(link, table, deadline, true,
                 {{LOCK_SHARED, {table}}, {MAKE_TABLE, {table}}, {WRITE_CELL, {table, key, value}}},
                 [](const std::vector<PgResult> &) { return with_status(StoreStatus::ok); });
}

StoreResult pg_plain_create(PgLink &link, const std::string &table, StoreDeadline deadline) {
    return plain(
        link, table, deadline, true, {{LOCK_SHARED_TO_CREATE, {table}}, {MAKE_TABLE, {table}}},
        [](const std::vector<PgResult> &results) {
            return with_status(found(results[1]) ? StoreStatus::ok : StoreStatus::table_exists);
        });
}

StoreResult pg_tx_get(PgLink &link, TxProgress &tx, const std::string &table,
                      const std::string &key, StoreDeadline deadline) {
    if (tx.held.count(table) != 0) {
        return in_transaction(link, tx, table, [&] {
            return cell_result(run_in(link, tx, {{READ_CELL, {table, key}}})[0]);
        });
    }
    // A first use that finds no table or no key gives the table back: rolling
    // back to the savepoint releases the row lock taken after it.
    return in_transaction(link, tx, table, [&] {
        const std::vector<PgResult> results = run_in(
            link, tx,
            first_use(
                lock_timeout(deadline),
                {{LOCK_EXCLUSIVE, {table}}, {TABLE_EXISTS, {table}}, {READ_CELL, {table, key}}}));
        PgConnection &conn = link.connection();
        if (!found(results[2]) || !found(results[3])) {
            conn.run_script(UNDO_USE);
            return with_status(StoreStatus::no_table);
        }
        StoreResult result = cell_result(results[4]);
        if (result.status == StoreStatus::no_key) {
            conn.run_script(UNDO_USE);
        } else {
            conn.run_script(RELEASE);
            tx.held.insert(table);
        }
        return result;
    });
}

StoreResult pg_tx_set(PgLink &link, TxProgress &tx, const std::string &table,
                      const std::string &key, const std::string &value, StoreDeadline deadline) {
    if (tx.held.count(table) != 0) {
        return in_transaction(link, tx, table, [&] {
            run_in(link, tx, {{WRITE_CELL, {table, key, value}}});
            return with_status(StoreStatus::ok);
        });
    }
    return with_name(link, tx, table, deadline, [&]() -> std::optional<StoreResult> {
        const std::vector<PgResult> results =
            run_in(link, tx,
                   first_use(lock_timeout(deadline), {{LOCK_EXCLUSIVE, {table}},
                                                      {MAKE_TABLE, {table}},
                                                      {WRITE_CELL, {table, key, value}}}));
        if (!found(results[2])) {
            link.connection().run_script(UNDO_USE);
            return std::nullopt;
        }
        link.connection().run_script(RELEASE);
        tx.held.insert(table);
        return with_status(StoreStatus::ok);
    });
}

StoreResult pg_tx_create(PgLink &link, TxProgress &tx, const std::string &table,
                         StoreDeadline deadline) {
    if (tx.held.count(table) != 0) return with_status(StoreStatus::table_exists);
    return with_name(link, tx, table, deadline, [&]() -> std::optional<StoreResult> {
        const std::vector<PgResult> results =
            run_in(link, tx,
                   first_use(lock_timeout(deadline), {{TABLE_EXISTS, {table}},
                                                      {LOCK_EXCLUSIVE_TO_CREATE, {table}},
                                                      {MAKE_TABLE, {table}}}));
        const bool exists = found(results[2]);
        const bool locked = found(results[3]);
        if (locked && found(results[4])) {
            link.connection().run_script(RELEASE);
            tx.held.insert(table);
            return with_status(StoreStatus::ok);
        }
        link.connection().run_script(UNDO_USE);
        if (exists || locked) return with_status(StoreStatus::table_exists);
        return std::nullopt;  // no row for the name, or a table made since the first look
    });
}

StoreResult pg_tx_commit(PgLink &link, TxProgress &tx) {
    if (!tx.begun) return with_status(StoreStatus::ok);
    StoreResult result = in_transaction(link, tx, "", [&] {
        link.connection().commit_batch({});
        return with_status(StoreStatus::ok);
    });
    tx = TxProgress();
    return result;
}

void pg_tx_rollback(PgLink &link, TxProgress &tx) {
    if (tx.begun) roll_back(link);
    tx = TxProgress();
}
