#include "pg_store_ops.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>

namespace {

// Every statement names its tables with the schema, whatever the search_path.
// The id is an int4 identity, as the lock's second key is: past 2^31 - 1 the
// sequence refuses a new name rather than reuse or widen a key.
const char *const SCHEMA_V2 =
    "CREATE SCHEMA IF NOT EXISTS tablekit;"
    "CREATE TABLE tablekit.schema_version (version integer NOT NULL);"
    "CREATE TABLE tablekit.names ("
    "  name bytea PRIMARY KEY,"
    "  id integer GENERATED ALWAYS AS IDENTITY UNIQUE);"
    "CREATE TABLE tablekit.tables (name bytea PRIMARY KEY REFERENCES tablekit.names (name));"
    "CREATE TABLE tablekit.cells ("
    "  table_name bytea NOT NULL REFERENCES tablekit.tables (name),"
    "  key bytea NOT NULL,"
    "  value bytea NOT NULL,"
    "  PRIMARY KEY (table_name, key));"
    "INSERT INTO tablekit.schema_version VALUES (2);";

// Servers starting together take turns at the schema. The key is "tablekit"
// in ASCII, a number no other user of the database is likely to pick; the
// one-key form never meets the two-key locks of tables.
const char *const LOCK_SCHEMA = "SELECT pg_advisory_xact_lock(8386668914233436532)";

// Records a name that has no row. The NOT EXISTS spares the sequence for a
// name that has one; a row another transaction is inserting makes it wait
// for that transaction's end.
const char *const ADD_NAME =
    "INSERT INTO tablekit.names (name) SELECT $1::bytea"
    " WHERE NOT EXISTS (SELECT 1 FROM tablekit.names WHERE name = $1)"
    " ON CONFLICT (name) DO NOTHING";
const char *const NAME_ID = "SELECT id::text FROM tablekit.names WHERE name = $1";

// How a request locks its table.
enum class LockMode { shared, exclusive, shared_to_create, exclusive_to_create };

// The lock of a table: by the id this server knows (parameters: the name,
// for a create, then the id), or by its name's row (parameter: the name),
// whose id is the first column; the last parameter is the lock's timeout, as
// lock_timeout takes it. Each gives a row when it took the lock; a create
// takes none, and so does not wait, when the table exists. The timeout is
// set, for the rest of the transaction, by the same statement: the lock's
// key is an expression of set_config's result, so set_config has run before
// the lock is asked for (an argument is evaluated before the call that takes
// it; set_config never returns NULL).
struct LockStatements {
    std::string by_id;
    std::string by_name;
};

LockStatements lock_statements(const char *function, bool to_create) {
    const std::string absent =
        to_create ? " NOT EXISTS (SELECT 1 FROM tablekit.tables WHERE name = $1)" : "";
    const auto call = [&](const std::string &id, const char *timeout_param) {
        return std::string(function) + "(" + std::to_string(PG_LOCK_SPACE) +
               ", CASE WHEN set_config('lock_timeout', " + timeout_param +
               ", true) IS NOT NULL THEN " + id + " END)";
    };
    const std::string id_param = to_create ? "$2" : "$1";
    return {"SELECT " + call(id_param + "::text::integer", to_create ? "$3" : "$2") +
                (to_create ? " WHERE" + absent : ""),
            "SELECT id::text, " + call("id", "$2") + " FROM tablekit.names WHERE name = $1" +
                (to_create ? " AND" + absent : "")};
}

const LockStatements &lock_sql(LockMode mode) {
    static const LockStatements statements[] = {
        lock_statements("pg_advisory_xact_lock_shared", false),
        lock_statements("pg_advisory_xact_lock", false),
        lock_statements("pg_advisory_xact_lock_shared", true),
        lock_statements("pg_advisory_xact_lock", true),
    };
    return statements[static_cast<int>(mode)];
}

const char *const MAKE_TABLE =
    "INSERT INTO tablekit.tables (name) VALUES ($1) ON CONFLICT (name) DO NOTHING RETURNING 1";
const char *const READ_CELL = "SELECT value FROM tablekit.cells WHERE table_name = $1 AND key = $2";
// Whether the table exists, and the cell's value or NULL, in one statement;
// the third column says whether it ran read committed.
const char *const LOOK_UP_CELL =
    "SELECT EXISTS (SELECT 1 FROM tablekit.tables WHERE name = $1)::text,"
    " (SELECT value FROM tablekit.cells WHERE table_name = $1 AND key = $2),"
    " (current_setting('transaction_isolation') = 'read committed')::text";
const char *const WRITE_CELL =
    "INSERT INTO tablekit.cells (table_name, key, value) VALUES ($1, $2, $3)"
    " ON CONFLICT (table_name, key) DO UPDATE SET value = EXCLUDED.value";
// The table made if it is not, and the cell written, in one statement: the
// cell's foreign key is checked at the statement's end, which sees the row
// that the WITH inserted.
const std::string MAKE_TABLE_AND_WRITE_CELL =
    std::string("WITH made AS (INSERT INTO tablekit.tables (name) VALUES ($1)"
                " ON CONFLICT (name) DO NOTHING) ") +
    WRITE_CELL;

// Read committed, whatever the database's default: each statement sees what
// was committed before it began, so a read after a lock wait sees the
// holder's commit.
const char *const BEGIN = "BEGIN ISOLATION LEVEL READ COMMITTED";
// A plain get runs in the implicit transaction of its pipeline, which takes
// the database's default isolation; this makes it read committed for the
// connection's next ones.
const char *const DEFAULT_READ_COMMITTED =
    "SELECT set_config('default_transaction_isolation', 'read committed', false)";
const char *const SAVEPOINT = "SAVEPOINT tablekit_use";
const char *const RELEASE = "RELEASE SAVEPOINT tablekit_use";
const char *const UNDO_USE = "ROLLBACK TO SAVEPOINT tablekit_use; RELEASE SAVEPOINT tablekit_use";

const char *const SET_LOCK_TIMEOUT = "SELECT set_config('lock_timeout', $1, true)";

// SQLSTATEs with answers of their own.
const char *const OUT_OF_LOCKS = "53200";     // out of shared memory: the lock table is full
const char *const OUT_OF_NAME_IDS = "2200H";  // the names' sequence reached its end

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

// The statements of one round trip, built in order; each add() returns the
// index of its statement's result. Parameters are views: what they show
// must outlive the batch.
class Batch {
  public:
    std::size_t add(const char *sql, std::vector<std::string_view> params = {}) {
        m_statements.push_back({sql, std::move(params)});
        return m_statements.size() - 1;
    }
    std::size_t add(const std::string &sql, std::vector<std::string_view> params = {}) {
        return add(sql.c_str(), std::move(params));
    }
    const std::vector<PgStatement> &statements() const { return m_statements; }

  private:
    std::vector<PgStatement> m_statements;
};

// Adds the statements that commit the row of the table's name, if it has
// none, in a PostgreSQL transaction of their own. table and timeout must
// outlive the batch.
void add_record(Batch &batch, const std::string &table, const std::string &timeout) {
    batch.add(BEGIN);
    batch.add(SET_LOCK_TIMEOUT, {timeout});
    batch.add(ADD_NAME, {table});
    batch.add("COMMIT");
}

// A table's lock in a batch, by the id this server knows or by the name's
// row, and the id that the latter teaches.
class TableLock {
  public:
    // Adds the statement that sets the lock's timeout (lock_timeout's text)
    // and locks the table. table and timeout must outlive the batch.
    TableLock(Batch &batch, PgNames &names, const std::string &table, LockMode mode,
              const std::string &timeout)
        : m_known(names.find(table)) {
        const bool to_create =
            mode == LockMode::shared_to_create || mode == LockMode::exclusive_to_create;
        if (!m_known) {
            m_locked = batch.add(lock_sql(mode).by_name, {table, timeout});
        } else if (to_create) {
            m_locked = batch.add(lock_sql(mode).by_id, {table, *m_known, timeout});
        } else {
            m_locked = batch.add(lock_sql(mode).by_id, {*m_known, timeout});
        }
    }
    bool locked(const std::vector<PgResult> &results) const { return found(results[m_locked]); }
    // Remembers the id that the lock found by name. Every row that a lock
    // can see is committed: names are recorded before they are locked.
    void teach(PgNames &names, const std::string &table,
               const std::vector<PgResult> &results) const {
        if (!m_known && locked(results)) names.learn(table, pg_bytes(results[m_locked], 0, 0));
    }

  private:
    std::optional<std::string> m_known;
    std::size_t m_locked = 0;
};

// Ends a PostgreSQL transaction that failed or is given up; a connection that
// cannot even roll back is dropped, which makes PostgreSQL roll back.
Task<> roll_back(PgLink &link) {
    if (!link.connected()) co_return;
    try {
        co_await link.connection().run_script("ROLLBACK");
    } catch (const PgError &) {
        link.drop();
    }
}

Task<StoreResult> failure(PgLink &link, PgError error, const std::string &table,
                          bool in_transaction) {
    StoreResult result;
    result.status = StoreStatus::failed;
    result.rolled_back = in_transaction;
    switch (error.failure()) {
        case PgFailure::deadlock:
            result.error = deadlock_text(table, in_transaction);
            break;
        case PgFailure::lock_timeout:
            result.error = wait_timeout_text(table, in_transaction);
            break;
        case PgFailure::canceled:
        case PgFailure::connection:
            result.error = rollback_text(STORE_UNAVAILABLE, in_transaction);
            break;
        case PgFailure::unknown:
            result.status = StoreStatus::unknown;
            result.error = error.detail();
            break;
        case PgFailure::other:
            if (error.sqlstate() == OUT_OF_LOCKS) {
                result.error = rollback_text("too many tables locked in the store", in_transaction);
            } else if (error.sqlstate() == OUT_OF_NAME_IDS) {
                result.error = rollback_text("no table name left in the store", in_transaction);
            } else {
                result.error = rollback_text("store failed with SQLSTATE " + error.sqlstate(),
                                             in_transaction);
            }
            break;
    }
    if (error.failure() == PgFailure::connection) {
        link.lost(error);
    } else if (error.failure() == PgFailure::unknown) {
        link.drop();
    } else {
        co_await roll_back(link);
    }
    co_return result;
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

// A get's result from the row of LOOK_UP_CELL.
StoreResult looked_up(const PgResult &row) {
    if (pg_bytes(row, 0, 0) != "true") return with_status(StoreStatus::no_table);
    if (PQgetisnull(row.get(), 0, 1) == 1) return with_status(StoreStatus::no_key);
    StoreResult result;
    result.value = pg_bytes(row, 0, 1);
    return result;
}

// How a plain operation runs. A read needs neither BEGIN nor COMMIT: the
// statements of a pipeline up to its Sync are one implicit transaction,
// which holds the lock until the Sync and ends at the first failure, and one
// that writes nothing has no commit to lose. A read_in_block has BEGIN and
// COMMIT all the same, for its isolation. A write (a set or create) records
// its name, and commits as PgConnection::commit_batch() does, which learns
// the transaction's id before COMMIT.
enum class PlainForm { read, read_in_block, write };

// Runs a plain operation as one PostgreSQL transaction in one round trip,
// after the one that records the name when it writes and the name is new to
// this server: body(batch) adds its statements after the table's shared
// lock and returns the function that makes the answer from the results.
template <class Body>
Task<StoreResult> plain(PgLink &link, const std::string &table, StoreDeadline deadline,
                        LockMode mode, PlainForm form, Body body) {
    std::optional<PgError> failed;
    try {
        const std::string timeout = lock_timeout(deadline);
        Batch batch;
        if (form == PlainForm::write && !link.names().find(table)) {
            add_record(batch, table, timeout);
        }
        if (form != PlainForm::read) batch.add(BEGIN);
        const TableLock lock(batch, link.names(), table, mode, timeout);
        const auto answer = body(batch);
        Task<std::vector<PgResult>> call = form == PlainForm::read
                                               ? link.begin_batch(batch.statements())
                                               : link.begin_commit(batch.statements());
        const std::vector<PgResult> results = co_await call;
        lock.teach(link.names(), table, results);
        co_return answer(results);
    } catch (const PgError &error) {
        failed = error;
    }
    co_return co_await failure(link, *failed, table, false);
}

// Adds the writes that the transaction deferred; what they show stays in tx
// until clear_deferred().
void add_deferred(std::vector<PgStatement> &statements, const TxProgress &tx) {
    for (const TxProgress::Write &write : tx.deferred) {
        statements.push_back({WRITE_CELL, {write.table, write.key, write.value}});
    }
}

void clear_deferred(TxProgress &tx) {
    tx.deferred.clear();
    tx.deferred_bytes = 0;
}

// Runs a transaction's batch in one round trip, with the BEGIN in front when
// it is the first and the release that the last first use owes; returns the
// results in the batch's own order.
Task<std::vector<PgResult>> run_in(PgLink &link, TxProgress &tx, const Batch &batch) {
    std::vector<PgStatement> statements;
    if (!tx.begun) statements.push_back({BEGIN, {}});
    if (tx.release_owed) statements.push_back({RELEASE, {}});
    add_deferred(statements, tx);
    const auto before = static_cast<std::ptrdiff_t>(statements.size());
    statements.insert(statements.end(), batch.statements().begin(), batch.statements().end());
    Task<std::vector<PgResult>> call =
        tx.begun ? link.connection().run_batch(statements) : link.begin_batch(statements);
    std::vector<PgResult> results = co_await call;
    tx.begun = true;
    tx.release_owed = false;
    clear_deferred(tx);
    results.erase(results.begin(), results.begin() + before);
    co_return results;
}

// Runs a transaction's operation, the task that body() gives. A failure
// ends the transaction.
template <class Body>
Task<StoreResult> in_transaction(PgLink &link, TxProgress &tx, const std::string &table,
                                 Body body) {
    std::optional<PgError> failed;
    try {
        co_return co_await body();
    } catch (const PgError &error) {
        failed = error;
    }
    tx = TxProgress();
    co_return co_await failure(link, *failed, table, true);
}

// What a transaction's first use of a table leaves: the table held, the
// use undone (its lock given back at once, so that nobody waits for a table
// that the transaction did not keep), or nothing taken at all.
enum class Outcome { kept, undone, untouched };

struct Use {
    StoreResult result;
    Outcome outcome;
};

// For a transaction that holds tables and must keep them: learns the id of
// a name that has a row, or commits the row on the store's connection for
// that.
Task<> record_apart(PgLink &link, TxProgress &tx, const std::string &table,
                    StoreDeadline deadline) {
    Batch batch;
    batch.add(NAME_ID, {table});
    const std::vector<PgResult> results = co_await run_in(link, tx, batch);
    if (found(results[0])) {
        link.names().learn(table, pg_bytes(results[0], 0, 0));
    } else {
        co_await link.names().record(table, deadline);
    }
}

// A transaction's first use of a table: when it records (a set or create)
// and the name is new to this server, the name's row committed first; then
// a savepoint, so that the use can be undone and its lock given back, the
// lock's timeout and the lock; then body(batch) adds the operation's
// statements and done(results, lock) says what the use leaves. A savepoint
// that is not undone is released by the next batch.
template <class Body, class Done>
Task<StoreResult> first_use(PgLink &link, TxProgress &tx, const std::string &table,
                            StoreDeadline deadline, LockMode mode, bool records, Body body,
                            Done done) {
    co_return co_await in_transaction(link, tx, table, [&]() -> Task<StoreResult> {
        const std::string timeout = lock_timeout(deadline);
        Batch batch;
        if (records && !link.names().find(table)) {
            if (!tx.held.empty()) {
                co_await record_apart(link, tx, table, deadline);
            } else {
                // Nothing held that must be kept: this connection's
                // transaction starts again after the name's.
                if (tx.begun) {
                    batch.add("ROLLBACK");
                    batch.add(BEGIN);
                }
                batch.add(SET_LOCK_TIMEOUT, {timeout});
                batch.add(ADD_NAME, {table});
                batch.add("COMMIT");
                batch.add(BEGIN);
            }
        }
        batch.add(SAVEPOINT);
        const TableLock lock(batch, link.names(), table, mode, timeout);
        body(batch);
        const std::vector<PgResult> results = co_await run_in(link, tx, batch);
        lock.teach(link.names(), table, results);
        const Use use = done(results, lock);
        if (use.outcome == Outcome::undone) {
            co_await link.connection().run_script(UNDO_USE);
        } else {
            tx.release_owed = true;
        }
        if (use.outcome == Outcome::kept) tx.held.insert(table);
        co_return use.result;
    });
}

}  // namespace

std::optional<std::string> PgNames::find(const std::string &name) const {
    const auto it = m_ids.find(name);
    if (it == m_ids.end()) return std::nullopt;
    return it->second;
}

void PgNames::learn(const std::string &name, const std::string &id) {
    const std::size_t cost = name.size() + id.size() + ENTRY_COST;
    if (m_bytes + cost > MEMORY_LIMIT || !m_ids.emplace(name, id).second) return;
    m_bytes += cost;
}

Task<> PgNames::record(std::string table, StoreDeadline deadline) {
    co_await Turn{*this};
    std::optional<PgError> failed;
    try {
        const std::string timeout = lock_timeout(deadline);
        m_settings.limit->set_deadline(deadline);
        if (!m_conn || !m_conn->still_open()) {
            m_conn.reset();
            auto conn = std::make_unique<PgConnection>(m_settings);
            co_await conn->connect();
            m_conn = std::move(conn);
        }
        Batch batch;
        add_record(batch, table, timeout);
        co_await m_conn->run_batch(batch.statements());
    } catch (const PgError &error) {
        m_conn.reset();  // which rolls back what the batch left open
        failed = error;
    }
    end_turn();
    if (failed) throw *failed;
}

void PgNames::end_turn() {
    m_busy = false;
    if (m_turns.empty()) return;
    const std::coroutine_handle<> next = m_turns.front();
    m_turns.pop_front();
    next.resume();
}

PgLink::PgLink(const PgSettings &settings, PgNames &names, std::function<void()> on_connect)
    : m_settings(settings), m_names(names), m_on_connect(std::move(on_connect)) {}

Task<bool> PgLink::connect_if_needed() {
    if (m_conn && m_conn->still_open()) co_return false;
    m_conn.reset();
    auto conn = std::make_unique<PgConnection>(m_settings);
    co_await conn->connect();
    m_conn = std::move(conn);
    if (m_on_connect) m_on_connect();
    co_return true;
}

void PgLink::lost(const PgError &error) {
    drop();
    if (m_settings.reachability) m_settings.reachability->unreachable(error);
}

namespace {

Task<std::vector<PgResult>> batch_on(PgConnection &conn, const std::vector<PgStatement> &statements,
                                     bool commits) {
    return commits ? conn.commit_batch(statements) : conn.run_batch(statements);
}

}  // namespace

Task<std::vector<PgResult>> PgLink::first_on_open(const std::vector<PgStatement> &statements,
                                                  bool commits) {
    const bool fresh = co_await connect_if_needed();
    try {
        co_return co_await batch_on(*m_conn, statements, commits);
    } catch (const PgError &error) {
        if (error.failure() != PgFailure::connection || fresh) throw;
    }
    drop();
    co_await connect_if_needed();
    co_return co_await batch_on(*m_conn, statements, commits);
}

Task<std::vector<PgResult>> PgLink::begin_batch(const std::vector<PgStatement> &statements) {
    return first_on_open(statements, false);
}

Task<std::vector<PgResult>> PgLink::begin_commit(const std::vector<PgStatement> &statements) {
    return first_on_open(statements, true);
}

Task<> pg_setup_schema(PgConnection &conn, std::string target) {
    co_await conn.run_script(BEGIN);
    co_await conn.run(LOCK_SCHEMA);
    const PgResult exists =
        co_await conn.run("SELECT (to_regclass('tablekit.schema_version') IS NOT NULL)::text");
    if (pg_bytes(exists, 0, 0) != "true") {
        co_await conn.run_script(SCHEMA_V2);
    } else {
        const PgResult version = co_await conn.run("SELECT version::text FROM tablekit.schema_version");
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
    co_await conn.run_script("COMMIT");
}

// A database whose default isolation is stricter than read committed gives
// the implicit transaction one snapshot, taken before the lock's wait, which
// may miss the holder's commit: such a get is asked again in a transaction
// of its own, which also makes the connection's next gets read committed.
Task<StoreResult> pg_plain_get(PgLink &link, std::string table, std::string key,
                               StoreDeadline deadline) {
    bool read_committed = true;
    const auto look_up = [&](bool make_default) {
        return [&, make_default](Batch &batch) {
            if (make_default) batch.add(DEFAULT_READ_COMMITTED);
            const std::size_t cell = batch.add(LOOK_UP_CELL, {table, key});
            return [=, &read_committed](const std::vector<PgResult> &results) {
                read_committed = pg_bytes(results[cell], 0, 2) == "true";
                return looked_up(results[cell]);
            };
        };
    };
    StoreResult result =
        co_await plain(link, table, deadline, LockMode::shared, PlainForm::read, look_up(false));
    if (read_committed) co_return result;
    co_return co_await plain(link, table, deadline, LockMode::shared, PlainForm::read_in_block,
                             look_up(true));
}

Task<StoreResult> pg_plain_set(PgLink &link, std::string table, std::string key,
                               std::string value, StoreDeadline deadline) {
    co_return co_await plain(
        link, table, deadline, LockMode::shared, PlainForm::write, [&](Batch &batch) {
            batch.add(MAKE_TABLE_AND_WRITE_CELL, {table, key, value});
            return [](const std::vector<PgResult> &) { return with_status(StoreStatus::ok); };
        });
}

Task<StoreResult> pg_plain_create(PgLink &link, std::string table, StoreDeadline deadline) {
    co_return co_await plain(
        link, table, deadline, LockMode::shared_to_create, PlainForm::write, [&](Batch &batch) {
            const std::size_t made = batch.add(MAKE_TABLE, {table});
            return [=](const std::vector<PgResult> &results) {
                return with_status(found(results[made]) ? StoreStatus::ok
                                                        : StoreStatus::table_exists);
            };
        });
}

Task<StoreResult> pg_tx_get(PgLink &link, TxProgress &tx, std::string table, std::string key,
                            StoreDeadline deadline) {
    if (tx.held.count(table) != 0) {
        co_return co_await in_transaction(link, tx, table, [&]() -> Task<StoreResult> {
            Batch batch;
            batch.add(READ_CELL, {table, key});
            const std::vector<PgResult> results = co_await run_in(link, tx, batch);
            co_return cell_result(results[0]);
        });
    }
    // A first use that finds no table or no key does not keep the table.
    std::size_t cell = 0;
    co_return co_await first_use(
        link, tx, table, deadline, LockMode::exclusive, false,
        [&](Batch &batch) { cell = batch.add(LOOK_UP_CELL, {table, key}); },
        [&](const std::vector<PgResult> &results, const TableLock &lock) {
            if (!lock.locked(results)) {  // a name without a row
                return Use{with_status(StoreStatus::no_table), Outcome::untouched};
            }
            StoreResult result = looked_up(results[cell]);
            const Outcome outcome =
                result.status == StoreStatus::ok ? Outcome::kept : Outcome::undone;
            return Use{std::move(result), outcome};
        });
}

Task<StoreResult> pg_tx_set(PgLink &link, TxProgress &tx, std::string table, std::string key,
                            std::string value, StoreDeadline deadline) {
    if (tx.held.count(table) != 0) {
        const std::size_t cost =
            table.size() + key.size() + value.size() + TxProgress::WRITE_COST;
        if (tx.deferred_bytes + cost <= TxProgress::DEFERRED_LIMIT) {
            tx.deferred.push_back({std::move(table), std::move(key), std::move(value)});
            tx.deferred_bytes += cost;
            co_return with_status(StoreStatus::ok);
        }
        co_return co_await in_transaction(link, tx, table, [&]() -> Task<StoreResult> {
            Batch batch;
            batch.add(WRITE_CELL, {table, key, value});
            co_await run_in(link, tx, batch);
            co_return with_status(StoreStatus::ok);
        });
    }
    co_return co_await first_use(
        link, tx, table, deadline, LockMode::exclusive, true,
        [&](Batch &batch) {
            batch.add(MAKE_TABLE_AND_WRITE_CELL, {table, key, value});
        },
        [](const std::vector<PgResult> &, const TableLock &) {
            return Use{with_status(StoreStatus::ok), Outcome::kept};
        });
}

// A create that finds the table takes no lock. One that waited for the lock
// while another transaction made the table finds it made, and gives the lock
// back: the table exists, and is that transaction's.
Task<StoreResult> pg_tx_create(PgLink &link, TxProgress &tx, std::string table,
                               StoreDeadline deadline) {
    if (tx.held.count(table) != 0) co_return with_status(StoreStatus::table_exists);
    std::size_t made = 0;
    co_return co_await first_use(
        link, tx, table, deadline, LockMode::exclusive_to_create, true,
        [&](Batch &batch) { made = batch.add(MAKE_TABLE, {table}); },
        [&](const std::vector<PgResult> &results, const TableLock &lock) {
            if (found(results[made])) return Use{with_status(StoreStatus::ok), Outcome::kept};
            return Use{with_status(StoreStatus::table_exists),
                       lock.locked(results) ? Outcome::undone : Outcome::untouched};
        });
}

Task<StoreResult> pg_tx_commit(PgLink &link, TxProgress &tx) {
    if (!tx.begun) co_return with_status(StoreStatus::ok);
    StoreResult result = co_await in_transaction(link, tx, "", [&]() -> Task<StoreResult> {
        tx.release_owed = false;  // COMMIT ends every savepoint
        std::vector<PgStatement> writes;
        add_deferred(writes, tx);
        co_await link.connection().commit_batch(writes);
        co_return with_status(StoreStatus::ok);
    });
    tx = TxProgress();
    co_return result;
}

Task<> pg_tx_rollback(PgLink &link, TxProgress &tx) {
    if (tx.begun) {
        co_await roll_back(link);
    }
    tx = TxProgress();
}
