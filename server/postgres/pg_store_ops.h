// The PostgreSQL store's statements: the schema, and each operation of
// PgStore and PgTransaction as a Task of the store's loop on one pooled
// connection. Results and failures come back as StoreResult; no PgError
// leaves an operation.
//
// Layout (PG_SCHEMA_VERSION 2), in the schema tablekit:
//   schema_version (version integer)           one row
//   names (name bytea PRIMARY KEY,             one row per name that a set or
//          id integer identity UNIQUE)         create has used, never removed;
//                                              the id is never reused
//   tables (name bytea PRIMARY KEY REFERENCES names)
//                                              one row per table that exists
//   cells (table_name bytea REFERENCES tables, key bytea, value bytea,
//          PRIMARY KEY (table_name, key))
// Who may use a table is decided by PostgreSQL's transaction-level advisory
// locks on the key (PG_LOCK_SPACE, id): shared for a plain request, for its
// statements alone, and exclusive for a transaction from its first use of
// the table to its end. The id is exact, so no two names share a lock. A
// lock taken after a savepoint goes with a rollback to it, so a first use
// that finds nothing gives the table back. A name's row is committed, in a
// PostgreSQL transaction of its own, before any request locks it, so that
// every request for the table, even one that a transaction is creating,
// waits in the first-in first-out queue of one lock. That transaction goes
// in the same round trip as the request, but for a transaction that holds
// tables already and must keep them: it looks the name up first, and has a
// missing row committed on PgNames's connection. A get adds no name: a name
// without a committed row has no table and nobody making one. Whether the
// table exists is its row in tables, which the creating transaction inserts
// and a rollback undoes.
//
// Threads: everything here runs on the store's loop thread. A PgLink and a
// TxProgress serve one operation at a time; PgNames is shared by them all.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pg_connection.h"
#include "pg_store_shared.h"
#include "store_result.h"
#include "task.h"

// The names whose rows this server has seen committed, with their ids, and
// the connection that commits a name's row for a transaction that already
// holds tables. Rows of names are never removed nor changed, so an id once
// known stays right. The connection is made when first needed.
class PgNames {
  public:
    // Most bytes of names (each counts its length and ENTRY_COST) that are
    // remembered; past it a name is looked up by its row each time.
    static constexpr std::size_t MEMORY_LIMIT = 8u << 20;
    static constexpr std::size_t ENTRY_COST = 64;

    explicit PgNames(const PgSettings &settings) : m_settings(settings) {}

    // The name's id as decimal text, when known.
    std::optional<std::string> find(const std::string &name) const;
    // Remembers the id of a name whose row is committed, while MEMORY_LIMIT
    // leaves room.
    void learn(const std::string &name, const std::string &id);

    // Commits the row for the table's name, if there is none, waiting for
    // its insert at most until the deadline. Waits, first in first out,
    // while other operations use the connection. Throws PgError; the
    // connection is then closed.
    Task<> record(std::string table, StoreDeadline deadline);

  private:
    // The awaitable of a turn at the connection.
    struct Turn {
        PgNames &names;
        bool await_ready() const { return !names.m_busy; }
        void await_suspend(std::coroutine_handle<> waiter) { names.m_turns.push_back(waiter); }
        void await_resume() const { names.m_busy = true; }
    };
    // Hands the connection to the next in line, if any.
    void end_turn();

    const PgSettings m_settings;
    std::unordered_map<std::string, std::string> m_ids;
    std::size_t m_bytes = 0;
    std::unique_ptr<PgConnection> m_conn;
    bool m_busy = false;
    std::deque<std::coroutine_handle<>> m_turns;
};

// One store thread's connection, made when first needed and made again after
// it was lost.
class PgLink {
  public:
    // names must outlive the link; on_connect, which may be empty, is called
    // after each connection it makes.
    PgLink(const PgSettings &settings, PgNames &names, std::function<void()> on_connect = {});

    // Starts a PostgreSQL transaction with the batch, which begins with
    // BEGIN or is the implicit transaction of its pipeline, and returns its
    // results. A connection found closed, or lost
    // before the batch ran, is replaced once, since nothing was done on it
    // yet. Throws PgError.
    Task<std::vector<PgResult>> begin_batch(const std::vector<PgStatement> &statements);
    // The same for a batch that ends the transaction with COMMIT, as
    // PgConnection::commit_batch() runs it; it is replaced only when nothing
    // was committed.
    Task<std::vector<PgResult>> begin_commit(const std::vector<PgStatement> &statements);
    // The connection of the transaction begun. Precondition: begin_batch()
    // worked.
    PgConnection &connection() { return *m_conn; }
    bool connected() const { return m_conn != nullptr; }
    // Closes the connection; the next begin_batch() connects again.
    void drop() { m_conn.reset(); }
    // Closes a connection that error found lost, and tells the settings'
    // reachability, which logs PostgreSQL as out of reach until a connect
    // works again: a transaction that loses its connection makes none of its
    // own that would find that out.
    void lost(const PgError &error);
    // The names that the store's threads share.
    PgNames &names() { return m_names; }

  private:
    // Connects unless an open connection is at hand; true when it connected.
    Task<bool> connect_if_needed();
    // Runs the statements, which begin a transaction, on a connection that
    // is open, retrying once on a fresh one as begin_batch() says; with
    // commits, as begin_commit().
    Task<std::vector<PgResult>> first_on_open(const std::vector<PgStatement> &statements,
                                              bool commits);

    const PgSettings m_settings;
    PgNames &m_names;
    const std::function<void()> m_on_connect;
    std::unique_ptr<PgConnection> m_conn;
};

// Creates the schema on an empty database or checks its version, under an
// advisory lock. Throws PgError, or PgStoreError for a schema of no or
// another version.
Task<> pg_setup_schema(PgConnection &conn, std::string target);

// Plain operations: each is one PostgreSQL transaction, sent in one round
// trip; a get asks twice, the first time on a connection, when the
// database's default isolation is stricter than read committed.
Task<StoreResult> pg_plain_get(PgLink &link, std::string table, std::string key,
                               StoreDeadline deadline);
Task<StoreResult> pg_plain_set(PgLink &link, std::string table, std::string key,
                               std::string value, StoreDeadline deadline);
Task<StoreResult> pg_plain_create(PgLink &link, std::string table, StoreDeadline deadline);

// Where an open transaction stands on its connection.
struct TxProgress {
    // Most bytes of writes deferred (each counts its table, key and value and
    // WRITE_COST); a set past them goes at once, with those before it.
    static constexpr std::size_t DEFERRED_LIMIT = 64u << 10;
    static constexpr std::size_t WRITE_COST = 64;
    struct Write {
        std::string table, key, value;
    };

    bool begun = false;          // BEGIN sent
    std::set<std::string> held;  // tables whose lock it holds exclusively
    // The last first use's savepoint is still to be released; the next
    // batch does it, saving a round trip.
    bool release_owed = false;
    // Sets of tables it holds, answered and not yet sent: the next batch
    // (the COMMIT's at the latest) sends them first, saving a round trip
    // each. Such a write waits for no lock and finds its table; what can
    // still fail it (a lost connection, a full disk) fails the transaction's
    // next request, which rolls it back, as it would fail its COMMIT.
    std::vector<Write> deferred;
    std::size_t deferred_bytes = 0;
};

// Transaction operations, each one round trip but when a first use finds
// nothing and must give its lock back, or when a transaction that holds
// tables meets a name new to this server. A failure rolls the transaction
// back and says so in the result (rolled_back), except a table or key that
// is missing.
Task<StoreResult> pg_tx_get(PgLink &link, TxProgress &tx, std::string table, std::string key,
                            StoreDeadline deadline);
Task<StoreResult> pg_tx_set(PgLink &link, TxProgress &tx, std::string table, std::string key,
                            std::string value, StoreDeadline deadline);
Task<StoreResult> pg_tx_create(PgLink &link, TxProgress &tx, std::string table,
                               StoreDeadline deadline);
Task<StoreResult> pg_tx_commit(PgLink &link, TxProgress &tx);
// Rolls back what was begun; a failure only drops the connection, which
// makes PostgreSQL roll back.
Task<> pg_tx_rollback(PgLink &link, TxProgress &tx);
