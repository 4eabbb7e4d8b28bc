#include "pg_store_ops.h"

#include <algorithm>
#include <climits>

namespace {

// How a transaction's first use of a table finds it.
enum class TableUse {
    existing,           // the table must exist (get)
    create_if_missing,  // made empty when there is none (set)
    create_new,         // the table must not exist yet (create)
};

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

// Sets lock_timeout for the rest of the transaction to what is left until the
// deadline. The number is the store's own, so it is written into the text.
std::string lock_timeout_script(StoreDeadline deadline) {
    return "SET LOCAL lock_timeout = " + lock_timeout(deadline);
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

// Runs a plain operation as one transaction: body runs between BEGIN and
// COMMIT and returns the result.
template <class Body>
StoreResult plain(PgLink &link, const std::string &table, StoreDeadline deadline, Body body) {
    try {
        link.begin(std::string(BEGIN) + ";" + lock_timeout_script(deadline));
        StoreResult result = body(link.connection());
        link.connection().run_script("COMMIT");
        return result;
    } catch (const PgError &error) {
        return failure(link, error, table, false);
    }
}

// Runs a transaction's operation: body runs after the BEGIN, sent with the
// first operation. A failure ends the transaction.
template <class Body>
StoreResult in_transaction(PgLink &link, TxProgress &tx, const std::string &table, Body body) {
    try {
        if (!tx.begun) {
            link.begin(BEGIN);
            tx.begun = true;
        }
        return body(link.connection());
    } catch (const PgError &error) {
        tx = TxProgress();
        return failure(link, error, table, true);
    }
}

// Takes the table's catalog row for the transaction unless it holds it
// already, creating the table as use says. ok when the transaction holds it.
StoreStatus take(PgConnection &conn, TxProgress &tx, const std::string &table, TableUse use,
                 StoreDeadline deadline) {
    if (tx.held.count(table) != 0) {
        return use == TableUse::create_new ? StoreStatus::table_exists : StoreStatus::ok;
    }
    conn.run_script(lock_timeout_script(deadline));
    switch (use) {
        case TableUse::existing:
            if (!lock_existing(conn, LOCK_EXCLUSIVE, table)) return StoreStatus::no_table;
            break;
        case TableUse::create_if_missing:
            // The row it inserts is its own until COMMIT; one that a
            // concurrent transaction committed first is locked afterwards.
            if (!found(conn.run(LOCK_EXCLUSIVE, {table})) &&
                !found(conn.run(INSERT_TABLE, {table})) &&
                !found(conn.run(LOCK_EXCLUSIVE, {table}))) {
                return StoreStatus::no_table;
            }
            break;
        case TableUse::create_new:
            if (!found(conn.run(INSERT_TABLE, {table}))) return StoreStatus::table_exists;
            break;
    }
    tx.held.insert(table);
    return StoreStatus::ok;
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

void PgLink::begin(const std::string &script) {
    first_on_open([&](PgConnection &conn) { conn.run_script(script); });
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
        if (found(results[2])) {
            if (!found(results[3])) return with_status(StoreStatus::no_key);
            StoreResult result;
            result.value = pg_bytes(results[3], 0, 0);
            return result;
        }
    } catch (const PgError &error) {
        return failure(link, error, table, false);
    }
    return plain(link, table, deadline, [&](PgConnection &conn) {
        if (!lock_existing(conn, LOCK_SHARED, table)) return with_status(StoreStatus::no_table);
        const PgResult cell = conn.run(READ_CELL, {table, key});
        if (!found(cell)) return with_status(StoreStatus::no_key);
        StoreResult result;
        result.value = pg_bytes(cell, 0, 0);
        return result;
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
    return in_transaction(link, tx, table, [&](PgConnection &conn) {
        // A first use that finds no key gives the table back: rolling back to
        // the savepoint releases the row lock taken after it.
        const bool first_use = tx.held.count(table) == 0;
        if (first_use) conn.run_script(SAVEPOINT);
        StoreResult result = with_status(take(conn, tx, table, TableUse::existing, deadline));
        if (result.status == StoreStatus::ok) {
            const PgResult cell = conn.run(READ_CELL, {table, key});
            if (found(cell)) {
                result.value = pg_bytes(cell, 0, 0);
            } else {
                result.status = StoreStatus::no_key;
            }
        }
        if (first_use && result.status == StoreStatus::no_key) {
            conn.run_script(UNDO_USE);
            tx.held.erase(table);
        } else if (first_use) {
            conn.run_script(RELEASE);
        }
        return result;
    });
}

StoreResult pg_tx_set(PgLink &link, TxProgress &tx, const std::string &table,
                      const std::string &key, const std::string &value, StoreDeadline deadline) {
    return in_transaction(link, tx, table, [&](PgConnection &conn) {
        StoreResult result =
            with_status(take(conn, tx, table, TableUse::create_if_missing, deadline));
        if (result.status == StoreStatus::ok) conn.run(WRITE_CELL, {table, key, value});
        return result;
    });
}

StoreResult pg_tx_create(PgLink &link, TxProgress &tx, const std::string &table,
                         StoreDeadline deadline) {
    return in_transaction(link, tx, table, [&](PgConnection &conn) {
        return with_status(take(conn, tx, table, TableUse::create_new, deadline));
    });
}

StoreResult pg_tx_commit(PgLink &link, TxProgress &tx) {
    if (!tx.begun) return with_status(StoreStatus::ok);
    StoreResult result = in_transaction(link, tx, "", [&](PgConnection &conn) {
        conn.run_script("COMMIT");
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
