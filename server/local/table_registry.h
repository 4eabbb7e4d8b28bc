// TableRegistry: the tables of one server, and who may use each of them.
//
// A table is used by one owner at a time: a transaction from the request that
// first touches it until COMMIT or rollback, or a plain request for the
// length of that request. A request that finds its table owned by another
// waits in the table's first-in first-out queue; when the owner releases the
// table, the first waiter becomes the owner and its Waker is called. A wait
// that would close a cycle of owners waiting for one another is refused at
// once instead (a deadlock). The owner is a logical lock: no mutex is held
// between requests, so the thread that serves the owner stays free.
//
// The registry's own mutex guards the names, the owners, the queues and every
// LockHolder's waiting state; it is held only for the bookkeeping, never while
// a table's data is read or written, and every operation's cost is bounded by
// the length of one chain of waiting owners or of one queue, never by how
// many tables a transaction holds. A plain request on a table that nobody owns
// or waits for takes no ownership: it runs holding the table's own lock shared
// (run_if_free), which every change of owner or queue holds exclusively, so
// plain requests on one table never queue behind one another, and run side by
// side (StoredTable orders their access to the data).
//
// A plain write handed to a store stays in flight until the store has kept
// it (begin_write() to end_write()); it writes the data then. No transaction
// is made the owner of a table while writes on it are in flight, so that it
// never reads a value that an in-flight write is about to replace, nor
// commits under one; it waits in the queue, at its place, until the last of
// them ends. Plain requests are not held up by writes in flight. In-flight
// writes always end, so a wait for them closes no cycle.
//
// Threads: any thread may call any operation. A LockHolder belongs to one
// session, whose calls come from one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "mutex.h"
#include "read_mostly_lock.h"
#include "stored_table.h"
#include "waker.h"

class TableRegistry;

// One session's side of the locks: what it waits for, how to wake it.
class LockHolder {
  public:
    explicit LockHolder(Waker &waker) : m_waker(waker) {}
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

  private:
    friend class TableRegistry;
    Waker &m_waker;
    // Guarded by the registry's mutex, which the analysis cannot name from
    // here; every TableRegistry function that uses them requires it.
    class TableEntry *m_waiting_for = nullptr;  // queued there, not yet owner
    TableEntry *m_granted = nullptr;            // made owner there while waiting
    bool m_transaction = false;                 // its last acquire was for a transaction
};

// A table with its owner and queue. Its data may be used by its owner, or
// through TableRegistry::run_if_free while it has none.
class TableEntry {
  public:
    // A table that maker has just made and owns, which it may still undo;
    // with no maker, one that nobody owns.
    TableEntry(const std::string &name, MemoryBudget &budget, std::size_t base,
               LockHolder *maker = nullptr)
        : m_name(name),
          m_table(budget, base),
          m_owner(maker),
          m_tentative(maker != nullptr) {}
    StoredTable &data() { return m_table; }
    const std::string &name() const { return m_name; }

  private:
    friend class TableRegistry;
    const std::string m_name;
    StoredTable m_table;
    // Written under both the registry's mutex and m_mutex, so either guards a
    // read. Plain requests on the table hold it shared, from every worker.
    // The analysis knows the one guard; TableRegistry::owner_of and
    // is_tentative read under the other.
    ReadMostlyLock m_mutex;
    LockHolder *m_owner GUARDED_BY(m_mutex);
    std::list<LockHolder *> m_waiters GUARDED_BY(m_mutex);  // a list costs nothing while empty
    bool m_removed GUARDED_BY(m_mutex) = false;
    // Made by its owner, who may still undo it: until the owner keeps it, a
    // CREATE waits to learn whether the table will exist.
    bool m_tentative GUARDED_BY(m_mutex);
    // Plain writes handed to a store and not yet ended. Raised under m_mutex
    // (shared or exclusive), lowered anywhere; a grant reads it holding
    // m_mutex exclusively, and whoever lowers it to zero grants.
    std::atomic<std::size_t> m_writes{0};
};

class TableRegistry {
  public:
    // The default budget of the tables, in bytes.
    static constexpr std::size_t DEFAULT_MEMORY = std::size_t{1024} << 20;

    explicit TableRegistry(std::size_t memory_limit = DEFAULT_MEMORY);

    enum class Mode {
        existing,           // the table must exist
        create_if_missing,  // made empty when there is none
        create_new,         // the table must not exist yet
    };
    enum class Outcome {
        owned,          // the holder owns the table now
        waiting,        // queued; the holder's Waker is called when it can retry
        missing,        // no such table (Mode::existing)
        exists,         // the table exists (Mode::create_new)
        deadlock,       // waiting would close a cycle; nothing changed
        out_of_memory,  // the budget cannot pay for a new table
    };
    struct Access {
        Outcome outcome;
        std::shared_ptr<TableEntry> entry;  // set for owned and waiting
        bool newly_owned = false;           // owned by this call or by a grant to its wait
        bool created = false;               // made by this call
    };

    // Looks the table up (creating it as mode says) and makes holder its owner
    // if it is free and nobody waits for it (nor, for a transaction, has
    // writes in flight), or if holder owns it already; otherwise queues
    // holder, unless that closes a cycle. Mode::create_new answers exists at
    // once for a table that is kept, and queues for one that another owner
    // made and may still remove. Repeating the call while queued keeps the
    // place in the queue. Precondition: holder waits for no other table.
    Access acquire(LockHolder &holder, const std::string &name, Mode mode, bool transaction)
        EXCLUDES(m_mutex);

    // The table called name, or null when there is none.
    std::shared_ptr<TableEntry> find(const std::string &name) EXCLUDES(m_mutex);

    // Runs use(table.data()) at once and returns true when nobody owns the
    // table or waits for it (other threads may run theirs meanwhile); else
    // returns false without running it (then acquire() the table). What use
    // throws passes through.
    template <class Use>
    bool run_if_free(TableEntry &table, Use use) {
        ReaderLock guard(table.m_mutex);
        if (table.m_owner != nullptr || !table.m_waiters.empty() || table.m_removed) {
            return false;
        }
        use(table.m_table);
        return true;
    }

    // Gives the table up, and keeps it if holder made it; the first waiter
    // becomes the owner and is woken. Precondition: holder owns it.
    void release(LockHolder &holder, TableEntry &table) EXCLUDES(m_mutex);

    // Ends holder's wait for the table: it leaves the queue, or gives the table
    // up if a grant already made it the owner.
    void stop_waiting(LockHolder &holder, TableEntry &table) EXCLUDES(m_mutex);

    // Removes a table that holder created and owns, for a creation undone by a
    // rollback. Its waiters are woken and find it gone when they retry.
    void remove(LockHolder &holder, TableEntry &table) EXCLUDES(m_mutex);

    // A plain write on the table is handed to a store: until end_write(), no
    // transaction is made its owner. Precondition: called from a use that
    // run_if_free() runs on the table, or by its owner.
    void begin_write(TableEntry &table);
    // The write is over (kept or not); when it was the last one in flight,
    // a table that nobody owns goes to its first waiter. Any thread.
    void end_write(TableEntry &table) EXCLUDES(m_mutex);

    // Adds an empty table called name, owned by nobody and charged to the
    // budget, for what a store held at start; null when the budget cannot
    // pay for it. Precondition: there is no such table, and no session runs.
    std::shared_ptr<TableEntry> add_loaded(const std::string &name) EXCLUDES(m_mutex);

    // Reserves bytes that a session holds on the tables' behalf (a copy of
    // a transaction's changes for a store); false when the budget cannot pay.
    bool reserve_memory(std::size_t bytes) { return m_budget.reserve(bytes); }
    // Gives back what reserve_memory() took. Any thread.
    void release_memory(std::size_t bytes) { m_budget.release(bytes); }

    // Bytes the tables are charged for now.
    std::size_t memory_used() const { return m_budget.used(); }
    // Writes and creations refused for memory since the last call.
    std::uint64_t take_memory_refusals() { return m_budget.take_refusals(); }

  private:
    // True when holder waiting for the table would wait, through a chain of
    // owners and their waits, for itself.
    bool closes_cycle(const LockHolder &holder, const TableEntry &table) const REQUIRES(m_mutex);
    // Makes the first waiter the owner and wakes it, unless it is a
    // transaction and writes are in flight.
    void grant_next(TableEntry &table) REQUIRES(m_mutex, table.m_mutex);
    // Gives up a table that a grant to holder's wait made its own, before
    // holder used it.
    void decline_grant(LockHolder &holder, TableEntry &table) REQUIRES(m_mutex, table.m_mutex);
    // The table's owner and whether it is tentative, read under m_mutex
    // alone. Every write of them holds m_mutex as well as the table's lock,
    // a rule of two objects that the analysis cannot check, so it does not
    // look inside; callers must hold m_mutex.
    LockHolder *owner_of(const TableEntry &table) const
        REQUIRES(m_mutex) NO_THREAD_SAFETY_ANALYSIS {
        return table.m_owner;
    }
    bool is_tentative(const TableEntry &table) const REQUIRES(m_mutex) NO_THREAD_SAFETY_ANALYSIS {
        return table.m_tentative;
    }

    MemoryBudget m_budget;
    // Taken before a table's lock whenever both are held; a use that
    // run_if_free() runs under the table's lock never calls back here.
    Mutex m_mutex ACQUIRED_BEFORE(TableEntry::m_mutex);
    std::map<std::string, std::shared_ptr<TableEntry>> m_tables GUARDED_BY(m_mutex);
};
