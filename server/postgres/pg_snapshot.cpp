/*
 * Reads a store's tables over one connection whose single transaction stays open from the
 * constructor on. The constructor connects, begins that transaction and settles whether the schema
 * exists and has the expected version, so walk() can rely on the layout or return at once. Each
 * walk() opens a fresh cursor inside the same transaction and turns its sorted rows into
 * callbacks. A PgError on the way leaves as a PgStoreError that names the target.
 */
#include "pg_snapshot.h"

#include "pg_connection.h"
#include "pg_store.h"

namespace {

// Rows a FETCH brings: a few hundred KiB of short cells, and few round trips.
constexpr int FETCH_ROWS = 1000;

// Every table with its cells, a table without any as one row of nulls.
const char *const DECLARE_CELLS =
    "DECLARE dump_cells NO SCROLL CURSOR FOR "
    "SELECT t.name, c.key, c.value FROM tablekit.tables t "
    "LEFT JOIN tablekit.cells c ON c.table_name = t.name ORDER BY t.name, c.key";

bool is_null(const PgResult &result, int row, int column) {
    return PQgetisnull(result.get(), row, column) != 0;
}

}  // namespace

PgSnapshot::PgSnapshot(const std::string &uri) : m_target(pg_target(uri)) {
    if (!pg_uri_is_valid(uri)) throw PgStoreError("not a PostgreSQL connection URI");
    try {
        PgSettings settings;
        settings.uri = uri;
        m_conn = std::make_unique<PgConnection>(settings);
        run_now(m_conn->connect());
    } catch (const PgError &error) {
        throw PgStoreError("cannot connect to PostgreSQL at " + m_target + ": " + error.detail());
    }
    try {
        // BEGIN itself fixes no snapshot under REPEATABLE READ: the first query after it does, and
        // later reads share it.
        run_now(m_conn->run_script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
        // to_regclass gives NULL for a missing table, where selecting from it would fail and abort
        // the transaction.
        const PgResult exists =
            run_now(m_conn->run("SELECT (to_regclass('tablekit.schema_version') IS NOT NULL)::text"));
        m_has_schema = pg_bytes(exists, 0, 0) == "true";
        if (!m_has_schema) return;
        const PgResult version =
            run_now(m_conn->run("SELECT version::text FROM tablekit.schema_version"));
        if (pg_rows(version) == 0) {
            throw PgStoreError("the tables at " + m_target +
                               " have no schema version: tablekit.schema_version is empty");
        }
        const std::string number = pg_bytes(version, 0, 0);
        if (number != std::to_string(PgStore::SCHEMA_VERSION)) {
            throw PgStoreError("the tables at " + m_target + " have schema version " + number +
                               ", this program reads version " +
                               std::to_string(PgStore::SCHEMA_VERSION));
        }
    } catch (const PgError &error) {
        throw PgStoreError("cannot read the tables at " + m_target + ": " + error.detail());
    }
}

// Defined here because the unique_ptr's deleter needs the complete PgConnection, which the header
// only declares.
PgSnapshot::~PgSnapshot() = default;

void PgSnapshot::walk(const OnTable &table, const OnCell &cell) {
    if (!m_has_schema) return;
    const std::string fetch = "FETCH " + std::to_string(FETCH_ROWS) + " FROM dump_cells";
    try {
        // A walk that a callback ended left its cursor open.
        run_now(m_conn->run_script("CLOSE ALL"));
        run_now(m_conn->run(DECLARE_CELLS));
        // Tells the first row apart, since name starts empty and could equal a table's name.
        bool any = false;
        std::string name;
        for (;;) {
            const PgResult rows = run_now(m_conn->run(fetch.c_str()));
            for (int row = 0; row < pg_rows(rows); ++row) {
                std::string next = pg_bytes(rows, row, 0);
                // Sorting keeps a table's rows together, and name outlives the batch, so a table
                // of 1500 cells split over two batches is announced once.
                if (!any || next != name) {
                    any = true;
                    name = std::move(next);
                    table(name);
                }
                // A null key is the join's filler row for a table without cells.
                if (!is_null(rows, row, 1)) cell(pg_bytes(rows, row, 1), pg_bytes(rows, row, 2));
            }
            // A short batch is the last; exactly 1000 rows in total take a second, empty FETCH to
            // end.
            if (pg_rows(rows) < FETCH_ROWS) break;
        }
        run_now(m_conn->run_script("CLOSE dump_cells"));
    } catch (const PgError &error) {
        throw PgStoreError("cannot read the tables at " + m_target + ": " + error.detail());
    }
}
