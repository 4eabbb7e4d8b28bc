// PgSnapshot: the tables of a PostgreSQL store read as they stand at one
// moment, beside the servers that use them.
//
// One connection, one REPEATABLE READ READ ONLY transaction: every read sees
// the same committed state, takes no row lock and so never makes a server's
// request wait, and writes nothing. Only the version and the tables and cells
// are read (tablekit.schema_version, tablekit.tables, tablekit.cells), not
// the catalog of names whose row locks decide who holds a table. The cells
// come through a cursor, a batch of rows at a time, so a large store takes
// little memory. PostgreSQL keeps the rows that the transaction may still
// see until it ends.
//
// Threads: the owner's thread alone.
#pragma once

#include <functional>
#include <memory>
#include <string>

class PgConnection;

class PgSnapshot {
  public:
    using OnTable = std::function<void(const std::string &name)>;
    using OnCell = std::function<void(const std::string &key, const std::string &value)>;

    // Connects to the libpq connection URI, begins the transaction and
    // checks the version against PgStore::SCHEMA_VERSION. A database without
    // the schema holds no tables yet. Throws PgStoreError: "not a PostgreSQL
    // connection URI", "cannot connect to PostgreSQL at TARGET: REASON", "the
    // tables at TARGET have no schema version: tablekit.schema_version is
    // empty", "the tables at TARGET have schema version N, this program reads
    // version M" or "cannot read the tables at TARGET: REASON".
    explicit PgSnapshot(const std::string &uri);
    ~PgSnapshot();
    PgSnapshot(const PgSnapshot &) = delete;
    PgSnapshot &operator=(const PgSnapshot &) = delete;

    // The target as logs may show it: user@host:port/dbname, no password.
    const std::string &target() const { return m_target; }

    // Calls table for each table in name order, then cell for each of its
    // cells in key order, bytes as stored; the same each time it is called.
    // Throws PgStoreError "cannot read the tables at TARGET: REASON", or
    // what the callbacks throw.
    void walk(const OnTable &table, const OnCell &cell);

  private:
    const std::string m_target;
    std::unique_ptr<PgConnection> m_conn;
    bool m_has_schema = false;
};
