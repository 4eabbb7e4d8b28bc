// StoredTable: the data of one served table, kept in a few Tables (shards)
// by the hash of each key, whose memory is charged to the server's
// MemoryBudget.
//
// Each operation takes the lock of its key's shard for its own short critical
// section only (commit and rollback take each shard's in turn); who may use
// the table between operations (one transaction, or plain requests that run
// at once) is decided by its owner in the TableRegistry. The shards let plain
// requests from many threads on one table run side by side instead of all
// waiting for one lock. The charge is an estimate of the heap a key and value
// cost, the map nodes and string headers included, so that a budget bounds
// the process's memory and not just the bytes the clients sent.
//
// Threads: any thread may call any operation; callers serialise the writes
// of a transaction, and commit and rollback, through the table's logical
// owner.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "table.h"

// Bytes the tables may use, shared by all of them. Nothing is ever charged
// without a reservation, so the charge never passes the limit.
class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t limit) : m_limit(limit) {}
    // Adds bytes to the charge and returns true, unless that would pass the
    // limit; then returns false and changes nothing.
    bool reserve(std::size_t bytes);
    // Takes bytes off the charge. Precondition: they were reserved.
    void release(std::size_t bytes);
    std::size_t used() const { return m_used.load(std::memory_order_relaxed); }
    // The reservations refused since the last call.
    std::uint64_t take_refusals() { return m_refusals.exchange(0, std::memory_order_relaxed); }

  private:
    const std::size_t m_limit;
    std::atomic<std::size_t> m_used{0};
    std::atomic<std::uint64_t> m_refusals{0};
};

class StoredTable {
  public:
    // Shards per table: enough that the workers' plain requests rarely meet
    // on one lock, few enough that commit and an empty table stay cheap.
    static constexpr std::size_t SHARDS = 8;

    using Cells = std::vector<std::pair<std::string, std::string>>;  // key, value

    // Where a copy of the tentative changes goes on: a shard, and the last
    // key copied from it (none yet while started is false).
    struct CopyCursor {
        std::size_t shard = 0;
        std::string last;
        bool started = false;
    };

    // An empty table; base is what its creator already reserved for it (its
    // name and bookkeeping), released with the rest when it is destroyed.
    StoredTable(const std::string &name, MemoryBudget &budget, std::size_t base);
    ~StoredTable();
    StoredTable(const StoredTable &) = delete;
    StoredTable &operator=(const StoredTable &) = delete;

    // Estimated heap cost of an empty table's shards, for its creator's base.
    static std::size_t empty_cost(const std::string &name);

    // The value a read sees: the tentative one if any, else the committed one;
    // none when the key has neither.
    std::optional<std::string> get(const std::string &key);
    // Records value as the tentative value of key. Returns false, with nothing
    // changed, when the budget cannot pay for it.
    bool set_tentative(const std::string &key, const std::string &value);
    // Writes and commits value at once. Precondition: no tentative changes.
    // Returns false, with nothing changed, when the budget cannot pay for it.
    bool set_committed(const std::string &key, const std::string &value);

    // Publishes tentative changes, each taking its cost (see cell_cost) off
    // allowance, until none is left or allowance is spent; returns true once
    // none is left. Changes published so far stay, so callers keep readers
    // out (through the table's owner) until it returns true.
    bool commit(std::size_t &allowance);
    // Drops every tentative change.
    void rollback();
    // What the tentative changes are charged for: more than a copy of them
    // costs, and 0 when there are none.
    std::size_t tentative_charge();
    // Appends to cells the tentative changes after cursor, each taking its
    // cost off allowance, until none is left or allowance is spent, and moves
    // the cursor past them; returns true once all are copied. The first call
    // makes room in cells for every change. Precondition: no tentative
    // change is made while a copy goes on.
    bool copy_tentative(CopyCursor &cursor, std::size_t &allowance, Cells &cells);

    // For a plain write that a store must keep before it is made: records
    // it as in flight on key and reserves what the key may then cost,
    // whichever of the writes in flight on it the store keeps, in whatever
    // order; returns false, with nothing changed, when the budget cannot pay.
    // Precondition: no tentative changes.
    bool reserve(const std::string &key, const std::string &value);
    // Ends a write that reserve() recorded: when kept, writes and commits
    // value, unless a write of the key of a larger order (the store's, see
    // ChangeCallback) ended kept while this one was in flight; gives back
    // what is no longer needed. Precondition: reserve(key, value) returned
    // true, and this write has not ended yet.
    void end_reserved(const std::string &key, const std::string &value, std::uint64_t order,
                      bool kept);

  private:
    // A tentative change: its value, what it costs now, and what the
    // committed value it replaces cost (0 when the key was new).
    struct Tentative {
        std::string value;
        std::size_t cost;
        std::size_t replaced;
    };
    // One part of the keys. Its Table holds the committed cells alone; the
    // members beside it are guarded by its lock.
    struct Shard {
        explicit Shard(const std::string &name) : table(name) {}
        Table table;
        std::map<std::string, Tentative> tentative;
        std::size_t tentative_charge = 0;  // the costs in tentative
        // The cost of each plain write in flight, by key.
        std::multimap<std::string, std::size_t> in_flight;
        // The largest order of a kept write, of each key that has writes in flight.
        std::map<std::string, std::uint64_t> newest_kept;
        std::size_t charged = 0;  // all its cells and records hold reserved
    };
    Shard &shard_of(const std::string &key);

    MemoryBudget &m_budget;
    const std::size_t m_base;
    std::array<std::unique_ptr<Shard>, SHARDS> m_shards;
};

// Estimated heap cost of one committed key and value.
std::size_t cell_cost(const std::string &key, const std::string &value);
