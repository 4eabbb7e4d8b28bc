#include "pg_store_ops.h"

#include <algorithm>
#include <climits>

namespace {

// Every statement names its tables with the schema, whatever the search_path.
const char *const SCHEMA_V1 =
    "CREATE SCHEMA IF NOT EXISTS tablekit;"
    "CREATE TABLE tablekit.schema_version (version integer NOT NULL);"
    "CREATE TABLE tablekit.tables (name bytea PRIMARY KEY);"
    "CREATE TABLE tablekit.cells ("
    "  table_name bytea NOT NULL REFERENCES tablekit.tables (name),"
    "  key bytea NOT NULL,"
    "  value bytea NOT NULL,"
    "  PRIMARY KEY (table_name, key));"
    "INSERT INTO tablekit.schema_version VALUES (1);";

// Servers starting together take turns at the schema. The key is "tablekit"
// in ASCII, a number no other user of the database is likely to pick.
const char *const LOCK_SCHEMA = "SELECT pg_advisory_xact_lock(8386668914233436532)";

const char *const LOCK_SHARED = "SELECT 1 FROM tablekit.tables WHERE name = $1 FOR SHARE";
const char *const LOCK_EXCLUSIVE = "SELECT 1 FROM tablekit.tables WHERE name = $1 FOR UPDATE";
// A table that another transaction is creating makes this wait for its end.
const char *const INSERT_TABLE =
    "INSERT INTO tablekit.tables (name) VALUES ($1) ON CONFLICT (name) DO NOTHING RETURNING 1";
const char *const READ_CELL = "SELECT value FROM tablekit.cells WHERE table_name = $1 AND key = $2";
const char *const WRITE_CELL =
    "INSERT INTO tablekit.cells (table_name, key, value) VALUES ($1, $2, $3)"
    " ON CONFLICT (table_name, key) DO UPDATE SET value = EXCLUDED.value";

// Read committed, whatever the database's default: each statement sees what
// was committed before it began, so a read after a lock wait sees the
// holder's commit.
const char *const BEGIN = "BEGIN ISOLATION LEVEL READ COMMITTED";
const char *const SAVEPOINT = "SAVEPOINT tablekit_use";
const char *const RELEASE = "RELEASE SAVEPOINT tablekit_use";
const char *const UNDO_USE = "ROLLBACK TO SAVEPOINT tablekit_use; RELEASE SAVEPOINT tablekit_use";
const char *const PROBE = "SAVEPOINT tablekit_probe";
const char *const UNDO_PROBE =
    "ROLLBACK TO SAVEPOINT tablekit_probe; RELEASE SAVEPOINT tablekit_probe";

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

// Locks the table's catalog row with lock (a statement) and returns true, or
// returns false when there is no such table. A table that another
// transaction is creating is waited for, as one that it holds would be: a
// trial insert waits for the creator's end and is then undone.
bool lock_existing(PgConnection &conn, const char *lock, const std::string &table) {
    if (found(conn.run(lock, {table}))) return true;
    conn.run_script(PROBE);
    conn.run(INSERT_TABLE, {table});
    conn.run_script(UNDO_PROBE);
    return found(conn.run(lock, {table}));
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
            result.error = "deadlock on table " + table + rolled_back;
            break;
        case PgFailure::lock_timeout:
            result.error = "timed out waiting for table " + table + rolled_back;
            break;
        case PgFailure::canceled:
        case PgFailure::connection:
            result.error = STORE_UNAVAILABLE;
            break;
        case PgFailure::other:
            result.error = "store failed with SQLSTATE " + error.sqlstate() + rolled_back;
            break;
    }
    if (error.failure() == PgFailure::connection) {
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

// Runs a plain operation as one transaction: body runs between BEGIN and
// COMMIT and returns the result.
template <class Body>
StoreResult plain(PgLink &link, const std::string &table, StoreDeadline deadline, Body body) {
    try {
        link.begin_batch({{BEGIN, {}}, {SET_LOCK_TIMEOUT, {lock_timeout(deadline)}}});
        StoreResult result = body(link.connection());
        link.connection().run_script("COMMIT");
        return result;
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

}  // namespace

PgLink::PgLink(const PgSettings &settings,
               std::function<void(std::shared_ptr<PGcancel>)> on_connect)
    : m_settings(settings), m_on_connect(std::move(on_connect)) {}

bool PgLink::connect_if_needed() {
    if (m_conn && m_conn->still_open()) return false;
    m_conn.reset();
    m_conn = std::make_unique<PgConnection>(m_settings);
    m_on_connect(m_conn->canceller());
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

void pg_setup_schema(PgConnection &conn, const std::string &target) {
    conn.run_script(BEGIN);
    conn.run(LOCK_SCHEMA);
    const PgResult exists =
        conn.run("SELECT (to_regclass('tablekit.schema_version') IS NOT NULL)::text");
    if (pg_bytes(exists, 0, 0) != "true") {
        conn.run_script(SCHEMA_V1);
    } else {
        const PgResult version = conn.run("SELECT version::text FROM tablekit.schema_version");
        const std::string number = found(version) ? pg_bytes(version, 0, 0) : "none";
        if (number != std::to_string(PgStore::SCHEMA_VERSION)) {
            throw PgStoreError("the tables at " + target + " have schema version " + number +
                               ", which this server does not know");
        }
    }
    conn.run_script("COMMIT");
}

StoreResult pg_plain_get(PgLink &link, const std::string &table, const std::string &key,
                         StoreDeadline deadline) {
    // One round trip when the table exists; else the slower path below finds
    // out whether a transaction is creating it.
    try {
        const std::string timeout = lock_timeout(deadline);
        const std::vector<PgResult> results = link.begin_batch({{BEGIN, {}},
                                                                {SET_LOCK_TIMEOUT, {timeout}},
                                                                {LOCK_SHARED, {table}},
                                                                {READ_CELL, {table, key}},
                                                                {"COMMIT", {}}});
        if (found(results[2])) return cell_result(results[3]);
    } catch (const PgError &error) {
        return failure(link, error, table, false);
    }
    return plain(link, table, deadline, [&](PgConnection &conn) {
        if (!lock_existing(conn, LOCK_SHARED, table)) return with_status(StoreStatus::no_table);
        return cell_result(conn.run(READ_CELL, {table, key}));
    });
}

StoreResult pg_plain_set(PgLink &link, const std::string &table, const std::string &key,
                         const std::string &value, StoreDeadline deadline) {
    // One round trip. The insert does nothing to a table that exists, even
    // one a transaction holds, and makes one that does not; the lock then
    // waits for a transaction that holds or creates it.
    try {
        const std::string timeout = lock_timeout(deadline);
        link.begin_batch({{BEGIN, {}},
                          {SET_LOCK_TIMEOUT, {timeout}},
                          {INSERT_TABLE, {table}},
                          {LOCK_SHARED, {table}},
                          {WRITE_CELL, {table, key, value}},
                          {"COMMIT", {}}});
        return with_status(StoreStatus::ok);
    } catch (const PgError &error) {
        return failure(link, error, table, false);
    }
}

StoreResult pg_plain_create(PgLink &link, const std::string &table, StoreDeadline deadline) {
    return plain(link, table, deadline, [&](PgConnection &conn) {
        return with_status(found(conn.run(INSERT_TABLE, {table})) ? StoreStatus::ok
                                                                  : StoreStatus::table_exists);
    });
}

StoreResult pg_tx_get(PgLink &link, TxProgress &tx, const std::string &table,
                      const std::string &key, StoreDeadline deadline) {
    if (tx.held.count(table) != 0) {
        return in_transaction(link, tx, table, [&] {
            return cell_result(run_in(link, tx, {{READ_CELL, {table, key}}})[0]);
        });
    }
    // A first use that finds no key gives the table back: rolling back to the
    // savepoint releases the row lock taken after it.
    return in_transaction(link, tx, table, [&] {
        const std::vector<PgResult> results = run_in(link, tx,
                                                     {{SAVEPOINT, {}},
                                                      {SET_LOCK_TIMEOUT, {lock_timeout(deadline)}},
                                                      {LOCK_EXCLUSIVE, {table}},
                                                      {READ_CELL, {table, key}}});
        PgConnection &conn = link.connection();
        StoreResult result = cell_result(results[3]);
        if (!found(results[2])) {
            // No such table, unless a transaction is creating it.
            if (!lock_existing(conn, LOCK_EXCLUSIVE, table)) {
                conn.run_script(RELEASE);
                return with_status(StoreStatus::no_table);
            }
            result = cell_result(conn.run(READ_CELL, {table, key}));
        }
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
    // The insert makes a missing table, waiting for a transaction that is
    // creating it; the lock then waits for one that holds it.
    return in_transaction(link, tx, table, [&] {
        if (tx.held.count(table) != 0) {
            run_in(link, tx, {{WRITE_CELL, {table, key, value}}});
        } else {
            run_in(link, tx,
                   {{SET_LOCK_TIMEOUT, {lock_timeout(deadline)}},
                    {INSERT_TABLE, {table}},
                    {LOCK_EXCLUSIVE, {table}},
                    {WRITE_CELL, {table, key, value}}});
            tx.held.insert(table);
        }
        return with_status(StoreStatus::ok);
    });
}

StoreResult pg_tx_create(PgLink &link, TxProgress &tx, const std::string &table,
                         StoreDeadline deadline) {
    if (tx.held.count(table) != 0) return with_status(StoreStatus::table_exists);
    return in_transaction(link, tx, table, [&] {
        const std::vector<PgResult> results = run_in(
            link, tx, {{SET_LOCK_TIMEOUT, {lock_timeout(deadline)}}, {INSERT_TABLE, {table}}});
        if (!found(results[1])) return with_status(StoreStatus::table_exists);
        tx.held.insert(table);
        return with_status(StoreStatus::ok);
    });
}

StoreResult pg_tx_commit(PgLink &link, TxProgress &tx) {
    if (!tx.begun) return with_status(StoreStatus::ok);
    StoreResult result = in_transaction(link, tx, "", [&] {
        run_in(link, tx, {{"COMMIT", {}}});
        return with_status(StoreStatus::ok);
    });
    tx = TxProgress();
    return result;
}

StoreResult pg_tx_rollback(PgLink &link, TxProgress &tx) {
    if (tx.begun) roll_back(link);
    tx = TxProgress();
    return with_status(StoreStatus::ok);
}
