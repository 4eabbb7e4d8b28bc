// StoredTable: the data of one served table, kept in shards by the hash of
// each key, whose memory is charged to the server's MemoryBudget.
//
// Each operation takes the lock of its key's shard for its own short critical
// section only (commit and rollback take each shard's in turn); who may use
// the table between operations (one transaction, or plain requests that run
// at once) is decided by its owner in the TableRegistry. The shards let plain
// requests from many threads on one table run side by side instead of all
// waiting for one lock. The charge is an estimate of the heap a key and value
// cost, the set's slots and the allocator's headers included, so that a
// budget bounds the process's memory and not just the bytes the clients sent.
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
#include <string_view>
#include <utility>
#include <vector>

#include "cell_map.h"
#include "spinning_mutex.h"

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
    // Shards per table: enough that workers writing one table seldom meet on
    // one lock (four of them slept on one once in 25 to 40 requests with 8
    // shards of plain mutexes, once in 60 to 600 with 32), few enough that an
    // empty table costs some 4 KiB and commit stays cheap.
    static constexpr std::size_t SHARDS = 32;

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
    StoredTable(MemoryBudget &budget, std::size_t base);
    ~StoredTable();
    StoredTable(const StoredTable &) = delete;
    StoredTable &operator=(const StoredTable &) = delete;

    // Estimated heap cost of an empty table, for its creator's base.
    static constexpr std::size_t empty_cost() {
        return sizeof(StoredTable) + alignof(StoredTable) + 16;  // aligned, and its header
    }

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
    // A tentative change: its value, what its cell costs once committed,
    // and what the committed cell it replaces costs (0 when the key was new).
    struct Tentative {
        std::string value;
        std::size_t cost;
        std::size_t replaced;
    };
    // What a shard holds besides its committed cells, only while it holds
    // something, so that an idle shard costs little.
    struct Pending {
        std::map<std::string, Tentative> tentative;
        std::size_t tentative_charge = 0;  // the costs in tentative, with their entries
        // The cost of each plain write in flight, by key.
        std::multimap<std::string, std::size_t> in_flight;
        // The largest order of a kept write, of each key that has writes in flight.
        std::map<std::string, std::uint64_t> newest_kept;
    };
    // One part of the keys, on cache lines of its own so that threads on
    // neighbouring shards do not slow each other down.
    struct alignas(64) Shard {
        SpinningMutex lock;
        CellMap cells GUARDED_BY(lock);  // the committed cells
        std::unique_ptr<Pending> pending GUARDED_BY(lock);
        // Whether charged includes the set's first slots: from the first
        // write that may add a cell until the shard has no cell and no pending.
        bool slots_charged GUARDED_BY(lock) = false;
        std::size_t charged GUARDED_BY(lock) = 0;  // all its cells and records hold reserved
    };
    Shard &shard_of(const std::string &key);
    // What the shard must reserve, beyond a cell or a Pending, before it
    // may have cells: its set's first slots, unless they are charged.
    static std::size_t slots_due(Shard &shard) REQUIRES(shard.lock);
    // The shard's Pending, made and charged when it has none; null when the
    // budget cannot pay for it.
    Pending *make_pending(Shard &shard) REQUIRES(shard.lock);
    // Frees the shard's Pending once it holds nothing, and their charges,
    // and its set's first slots when it has no cell either.
    void drop_if_idle(Shard &shard) REQUIRES(shard.lock);
    // What key is charged for while plain writes are in flight on it: the
    // dearest value it may end with, whichever of them the store keeps in
    // whatever order, and their records.
    static std::size_t key_charge(Shard &shard, const std::string &key) REQUIRES(shard.lock);
    // What the committed cell of key costs, 0 when there is none.
    static std::size_t committed_cost(Shard &shard, const std::string &key) REQUIRES(shard.lock);

    MemoryBudget &m_budget;
    const std::size_t m_base;
    std::array<Shard, SHARDS> m_shards;
};

// Estimated heap cost of one committed key and value.
std::size_t cell_cost(std::string_view key, std::string_view value);
