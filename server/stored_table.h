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
#include <string>
#include <utility>
#include <vector>

#include "table.h"

// Bytes the tables may use, shared by all of them.
class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t limit) : m_limit(limit) {}
    // Adds bytes to the charge and returns true, unless that would pass the
    // limit; then returns false and changes nothing.
    bool reserve(std::size_t bytes);
    // Takes bytes off the charge. Precondition: they were reserved.
    void release(std::size_t bytes);
    // Adds bytes to the charge whatever the limit: for a change that turned
    // out to cost more than was reserved for it.
    void charge(std::size_t bytes) { m_used.fetch_add(bytes, std::memory_order_relaxed); }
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

    // An empty table; base is what its creator already reserved for it (its
    // name and bookkeeping), released with the rest when it is destroyed.
    StoredTable(const std::string &name, MemoryBudget &budget, std::size_t base);
    ~StoredTable();
    StoredTable(const StoredTable &) = delete;
    StoredTable &operator=(const StoredTable &) = delete;

    // Estimated heap cost of an empty table's shards, for its creator's base.
    static std::size_t empty_cost(const std::string &name);

    // The value a read sees: the tentative one if any, else the committed one.
    // Throws OperationException "Key <key> does not exist".
    std::string get(const std::string &key);
    // Records value as the tentative value of key. Returns false, with nothing
    // changed, when the budget cannot pay for it.
    bool set_tentative(const std::string &key, const std::string &value);
    // Writes and commits value at once. Precondition: no tentative changes.
    // Returns false, with nothing changed, when the budget cannot pay for it.
    bool set_committed(const std::string &key, const std::string &value);
    // Publishes, or drops, every tentative change.
    void commit();
    void rollback();
    // Every tentative change, as key and value, in no particular order.
    std::vector<std::pair<std::string, std::string>> tentative_changes();

    // For a write that a store must keep before it is made: reserves what
    // the cell costs beyond the value it replaces now, stores that amount in
    // reserved and returns true; returns false when the budget cannot pay.
    bool reserve(const std::string &key, const std::string &value, std::size_t &reserved);
    // Writes and commits value, paid for by reserve(); settles the charge
    // with what the key holds by now. Precondition: no tentative changes.
    void set_reserved(const std::string &key, const std::string &value, std::size_t reserved);
    // Gives back what reserve() took, for a write that was not kept.
    void cancel_reserved(std::size_t reserved) { m_budget.release(reserved); }

  private:
    // What a tentative change costs now, and what the committed value it
    // replaces cost (0 when the key was new).
    struct Charge {
        std::size_t tentative;
        std::size_t replaced;
    };
    // One part of the keys; the members beside the Table are guarded by its lock.
    struct Shard {
        explicit Shard(const std::string &name) : table(name) {}
        Table table;
        std::map<std::string, Charge> charges;  // one per tentative change
        std::size_t charged = 0;                // all its cells hold reserved
    };
    Shard &shard_of(const std::string &key);

    MemoryBudget &m_budget;
    const std::size_t m_base;
    std::array<std::unique_ptr<Shard>, SHARDS> m_shards;
};

// Estimated heap cost of one committed key and value.
std::size_t cell_cost(const std::string &key, const std::string &value);
