// postgres/: the tables kept in PostgreSQL, and their sessions; uses core/ and libpq.
//
// PgStore: the server's tables kept in PostgreSQL, so that several servers,
// on any machines, serve the same tables.
//
// Each table name that a set or create has used has a row in a catalog of
// names, with an id never reused, committed on its own before any
// transaction locks it; a table that exists has a row in a table catalog
// too, and its cells are rows of a cells table keyed by table name and key.
// Names, keys and values are stored as bytea, byte for byte, and always
// travel as statement parameters. Who may use a table is decided by
// PostgreSQL's transaction-level advisory locks on its name's id, so servers
// that share the database exclude one another exactly as sessions of one
// server do, and serve those that wait for a table first in, first out:
//   - a transaction takes the lock exclusively on its first use of the
//     table and keeps it until COMMIT or rollback;
//   - a plain get, set or create takes it shared for its statements alone,
//     so it waits for a transaction holding the table, then works on
//     committed data, while plain requests never wait for one another; a
//     plain get writes nothing;
//   - a table that a transaction is creating counts as held by it, and one
//     that it fails to create leaves only the name's row behind;
//   - a get of a name without a row answers at once and adds none.
// The ids of names are remembered, so a known name costs no lookup. Each
// operation is one round trip, but a transaction's first use that finds
// nothing, which gives its lock back at once. A transaction that holds
// tables and then uses a new name commits that name's row on one further
// connection of the store's.
// PostgreSQL's deadlock detection picks the victim of a cycle; its COMMIT is
// the acknowledgement; a transaction whose server dies is rolled back by
// PostgreSQL when the connection drops.
//
// The store keeps a bounded pool of connections, all driven by one thread of
// its own that runs an event loop (PgLoop), where every call waits for its
// socket as a suspended coroutine: a caller never waits for PostgreSQL, and
// neither does that thread. Every operation returns at once and delivers its
// result through a callback, called on the store's thread (never the
// caller's, never with a lock of the store held).
// A plain operation holds a connection for its statements alone, a
// transaction from its first operation to its end. When every connection is
// in use, operations wait in first-in first-out order until one is free or
// their deadline passes.
//
// Every call to PostgreSQL, connecting included, ends by its operation's
// deadline (and a short grace for a reply due then, PgLimit::REPLY_GRACE),
// whatever PostgreSQL does: past it the connection is closed. A lost or
// closed connection fails what was using it with "store unavailable"; the
// next operation connects again, so the store recovers by itself once
// PostgreSQL is back. A change whose COMMIT was under way then is looked up
// on a new connection until the deadline: it answers ok when it committed,
// and unknown when that cannot be learnt in time. The log callback hears
// when PostgreSQL cannot be reached, when it is back, and of each unknown
// outcome (see PgReachability).
//
// Threads: any thread may call any operation. The operations of one
// transaction must not overlap: the next one starts after the previous one's
// callback was called. Callbacks must not throw, nor destroy the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "counter.h"
#include "mutex.h"
#include "pg_store_shared.h"
#include "store_result.h"

class PgStoreCore;
class PgTransaction;

// What a PgStore counts, for the server's metrics; any thread reads it. The
// gauges and the counter are written by the store's thread alone (see
// counter.h).
class PgStoreStats {
  public:
    Gauge in_use;      // pool connections serving an operation or a transaction
    Gauge waiting;     // operations waiting for a pool connection
    Counter connects;  // connections made to PostgreSQL, the first ones included

    // Counts a failure that PostgreSQL reported, by the class of its SQLSTATE
    // as the answer names it: "08" for a lost connection, "40" for a deadlock,
    // "55" for a lock not granted in time. Others than failures count nothing.
    void count_failure(const StoreResult &result) EXCLUDES(m_mutex);
    // The failures counted, by class.
    std::vector<std::pair<std::string, std::uint64_t>> failures() const EXCLUDES(m_mutex);

  private:
    mutable Mutex m_mutex;
    std::vector<std::pair<std::string, std::uint64_t>> m_failures GUARDED_BY(m_mutex);
};

class PgStore {
  public:
    static constexpr std::size_t DEFAULT_POOL_SIZE = 10;
    // How long the calls to PostgreSQL may still take once the stop is near.
    static constexpr std::chrono::milliseconds STOP_GRACE{2000};
    // Bounds connecting and setting up the schema at the start.
    static constexpr std::chrono::seconds START_LIMIT{30};
    // Version of the tables' layout that this code reads and writes.
    static constexpr int SCHEMA_VERSION = PG_SCHEMA_VERSION;

    // Connects to the libpq connection URI (postgresql://...), creates the
    // schema in an empty database or checks its version, under an advisory
    // lock so that servers starting together on one database all start, and
    // starts the pool of pool_size connections (made when first needed, and
    // one more for the rows of new names, as said above).
    // A positive idle_limit makes PostgreSQL end a transaction whose server
    // has left it idle that long (a server that hangs): give the server's
    // own limit on a transaction's hold, which ends it sooner, so that this
    // only backs it up. log, which may be empty, is called with the store's
    // lines for the server's log (see PgLog), from the store's thread. Blocks for the
    // connect and the schema, at most START_LIMIT. Throws PgStoreError:
    // "cannot connect to PostgreSQL at TARGET: REASON", "not a PostgreSQL
    // connection URI", "cannot set up the tables at TARGET: REASON", or "the
    // tables at TARGET have schema version N, this server reads version 2" (or
    // "... have no schema version: ...").
    // Precondition: pool_size > 0.
    explicit PgStore(const std::string &uri, std::size_t pool_size = DEFAULT_POOL_SIZE,
                     std::chrono::milliseconds idle_limit = std::chrono::milliseconds(0),
                     PgLog log = {});
    // Fails operations still waiting for a connection with STORE_UNAVAILABLE,
    // ends running calls within STOP_GRACE, rolls back open transactions and
    // ends its thread; blocks until it has ended, which takes at most
    // about STOP_GRACE whatever PostgreSQL does. A transaction handle may be
    // destroyed after the store, but no operation may be started on it then.
    ~PgStore();

    // For a server about to stop: from now on every call to PostgreSQL ends
    // within STOP_GRACE, those of later operations too, so that waiting for
    // the answers of the operations under way is bounded. Never blocks.
    void stop_soon();
    PgStore(const PgStore &) = delete;
    PgStore &operator=(const PgStore &) = delete;

    // The target as logs may show it: user@host:port/dbname, no password.
    const std::string &target() const { return m_target; }
    // Connections at most, as given.
    std::size_t pool_size() const { return m_pool_size; }
    // The store's figures; any thread.
    const PgStoreStats &stats() const;

    // Plain operations, each its own PostgreSQL transaction. They wait for a
    // table held by a transaction, at most until the deadline, which also
    // bounds the wait for a connection; past it they fail with STORE_BUSY
    // or "timed out waiting for table T".
    // get: ok with the committed value, no_table or no_key.
    void get(const std::string &table, const std::string &key, StoreDeadline deadline,
             StoreCallback done);
    // set: writes and commits the value, creating the table if needed: ok.
    void set(const std::string &table, const std::string &key, const std::string &value,
             StoreDeadline deadline, StoreCallback done);
    // create: makes an empty table: ok or table_exists.
    void create(const std::string &table, StoreDeadline deadline, StoreCallback done);

    // A new transaction. It takes no connection until its first operation.
    std::unique_ptr<PgTransaction> begin();

  private:
    std::string m_target;
    std::size_t m_pool_size;
    std::shared_ptr<PgStoreCore> m_core;
};

// One transaction, from BEGIN to COMMIT or rollback. It owns each table from
// its first successful use until it ends, and sees its own writes. Every
// operation's deadline bounds its wait for a connection and for the table;
// past it the transaction is rolled back. After a result with rolled_back,
// or after commit, no further operation may be started. Destroying the
// handle is the rollback: it rolls an open transaction back, and frees its
// tables, without waiting; an operation still running gets its callback all
// the same.
class PgTransaction {
  public:
    ~PgTransaction();
    PgTransaction(const PgTransaction &) = delete;
    PgTransaction &operator=(const PgTransaction &) = delete;

    // ok with the value the transaction sees, no_table or no_key. A get that
    // finds no key does not keep a table it had not used before.
    void get(const std::string &table, const std::string &key, StoreDeadline deadline,
             StoreCallback done);
    // Writes the value for the transaction, creating the table if needed: ok.
    void set(const std::string &table, const std::string &key, const std::string &value,
             StoreDeadline deadline, StoreCallback done);
    // Creates an empty table for the transaction: ok or table_exists.
    void create(const std::string &table, StoreDeadline deadline, StoreCallback done);
    // Commits: ok once PostgreSQL's COMMIT is done, which is the
    // acknowledgement. A failed commit rolled back. When the connection is
    // lost during COMMIT, or the deadline passes, a new connection asks what
    // became of the transaction until the deadline: ok when it committed,
    // failed when it did not, unknown when that cannot be learnt in time.
    void commit(StoreDeadline deadline, StoreCallback done);

    // What the store keeps of the transaction; its own.
    struct State;

  private:
    friend class PgStore;
    friend class PgStoreCore;
    PgTransaction(std::shared_ptr<PgStoreCore> core, std::shared_ptr<State> state);

    std::shared_ptr<PgStoreCore> m_core;
    std::shared_ptr<State> m_state;
};
