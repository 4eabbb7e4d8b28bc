// The PostgreSQL store's statements: the schema, and each operation of
// PgStore and PgTransaction as the steps one store thread runs on its
// connection. Results and failures come back as StoreResult; no PgError
// leaves an operation.
//
// Layout (PG_SCHEMA_VERSION 1), in the schema tablekit:
//   schema_version (version integer)           one row
//   names (name bytea PRIMARY KEY)             one row per name that a set or
//                                              create has used, never removed
//   tables (name bytea PRIMARY KEY REFERENCES names)
//                                              one row per table that exists
//   cells (table_name bytea REFERENCES tables, key bytea, value bytea,
//          PRIMARY KEY (table_name, key))
// The row locks that decide who may use a table are taken on its row in
// names. That row is committed, in a transaction of its own, before any
// transaction locks it, and no statement changes it; so every request for
// the table, even one that a transaction is creating, waits in the
// first-in first-out queue of one committed row. Whether the table exists is
// its row in tables, which the creating transaction inserts and a rollback
// undoes.
//
// Threads: a PgLink and a TxProgress belong to one store thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mutex.h"
#include "pg_connection.h"
#include "pg_store_shared.h"
#include "store_result.h"

// A connection that the store's threads share, one at a time, for a name's
// row in names that must be committed while the caller's own connection is
// inside a transaction. Made when first needed.
class PgAside {
  public:
    explicit PgAside(const PgSettings &settings) : m_settings(settings) {}

    // Commits the row for the table's name, if there is none, waiting for a
    // lock at most until the deadline. Blocks while another thread uses the
    // connection. Throws PgError; the connection is then closed.
    void add_name(const std::string &table, StoreDeadline deadline) EXCLUDES(m_mutex);

  private:
    const PgSettings m_settings;
    Mutex m_mutex;
    std::unique_ptr<PgConnection> m_conn GUARDED_BY(m_mutex);
};

// One store thread's connection, made when first needed and made again after
// it was lost.
class PgLink {
  public:
    // aside must outlive the link.
    PgLink(const PgSettings &settings, PgAside &aside);

    // Starts a PostgreSQL transaction with the batch, which begins with
    // BEGIN, and returns its results. A connection found closed, or lost
    // before the batch ran, is replaced once, since nothing was done on it
    // yet. Throws PgError.
    std::vector<PgResult> begin_batch(const std::vector<PgStatement> &statements);
    // The same for a batch that ends the transaction with COMMIT, as
    // PgConnection::commit_batch() runs it; it is replaced only when nothing
    // was committed.
    std::vector<PgResult> begin_commit(const std::vector<PgStatement> &statements);
    // The connection of the transaction begun. Precondition: begin_batch()
    // worked.
    PgConnection &connection() { return *m_conn; }
    bool connected() const { return m_conn != nullptr; }
    // Closes the connection; the next begin_batch() connects again.
    void drop() { m_conn.reset(); }
    // The store's connection for what must commit apart from this one's
    // transaction.
    PgAside &aside() { return m_aside; }

  private:
    // Connects unless an open connection is at hand; true when it connected.
    bool connect_if_needed();
    // Runs start(connection), which begins a transaction, on a connection
    // that is open, retrying once on a fresh one as begin_batch() says.
    template <class Start>
    auto first_on_open(Start start);

    const PgSettings m_settings;
    PgAside &m_aside;
    std::unique_ptr<PgConnection> m_conn;
};

// Creates the schema on an empty database or checks its version, under an
// advisory lock. Throws PgError, or PgStoreError for a newer version.
void pg_setup_schema(PgConnection &conn, const std::string &target);

// Plain operations: each is one PostgreSQL transaction.
StoreResult pg_plain_get(PgLink &link, const std::string &table, const std::string &key,
                         StoreDeadline deadline);
StoreResult pg_plain_set(PgLink &link, const std::string &table, const std::string &key,
                         const std::string &value, StoreDeadline deadline);
StoreResult pg_plain_create(PgLink &link, const std::string &table, StoreDeadline deadline);

// Where an open transaction stands on its connection.
struct TxProgress {
    bool begun = false;          // BEGIN sent
    std::set<std::string> held;  // tables whose catalog row it holds FOR UPDATE
};

// Transaction operations. A failure rolls the transaction back and says so
// in the result (rolled_back), except a table or key that is missing.
StoreResult pg_tx_get(PgLink &link, TxProgress &tx, const std::string &table,
                      const std::string &key, StoreDeadline deadline);
StoreResult pg_tx_set(PgLink &link, TxProgress &tx, const std::string &table,
                      const std::string &key, const std::string &value, StoreDeadline deadline);
StoreResult pg_tx_create(PgLink &link, TxProgress &tx, const std::string &table,
                         StoreDeadline deadline);
StoreResult pg_tx_commit(PgLink &link, TxProgress &tx);
// Rolls back what was begun; a failure only drops the connection, which
// makes PostgreSQL roll back.
void pg_tx_rollback(PgLink &link, TxProgress &tx);
