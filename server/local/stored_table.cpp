#include "stored_table.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <iterator>
#include <mutex>

namespace {

// A map node (links, colour and two string headers) plus the allocator's
// headers for it and for string bodies too long to live inside the header.
constexpr std::size_t CELL_OVERHEAD = 160;

// Cost of the committed value of key, 0 when there is none. Precondition: the
// table is locked.
std::size_t committed_cost(Table &table, const std::string &key) {
    return table.has_key(key) ? cell_cost(key, table.get(key)) : 0;
}

// What key is charged for while plain writes are in flight on it: the
// dearest value it may end with, whichever of them the store keeps in
// whatever order, and their records. Precondition: the table is locked.
std::size_t key_charge(Table &table, const std::multimap<std::string, std::size_t> &in_flight,
                       const std::string &key) {
    std::size_t dearest = committed_cost(table, key);
    std::size_t records = 0;
    const auto [first, last] = in_flight.equal_range(key);
    for (auto write = first; write != last; ++write) {
        dearest = std::max(dearest, write->second);
        records += key.size() + CELL_OVERHEAD;
    }
    return dearest + records;
}

}  // namespace

std::size_t cell_cost(const std::string &key, const std::string &value) {
    return key.size() + value.size() + CELL_OVERHEAD;
}

// Written so that no term can wrap, whatever the charge is.
bool MemoryBudget::reserve(std::size_t bytes) {
    std::size_t used = m_used.load(std::memory_order_relaxed);
    do {
        if (bytes > m_limit || used > m_limit - bytes) {
            m_refusals.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!m_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::release(std::size_t bytes) {
    m_used.fetch_sub(bytes, std::memory_order_relaxed);
}

StoredTable::StoredTable(const std::string &name, MemoryBudget &budget, std::size_t base)
    : m_budget(budget), m_base(base) {
    for (auto &shard : m_shards) {
        shard = std::make_unique<Shard>(name);
    }
}

StoredTable::~StoredTable() {
    std::size_t charged = m_base;
    for (const auto &shard : m_shards) {
        charged += shard->charged;
    }
    m_budget.release(charged);
}

std::size_t StoredTable::empty_cost(const std::string &name) {
    // Each shard's allocation and its Table's copy of the name, with their
    // allocator headers.
    return SHARDS * (sizeof(Shard) + name.size() + 32);
}

StoredTable::Shard &StoredTable::shard_of(const std::string &key) {
    return *m_shards[std::hash<std::string>()(key) % SHARDS];
}

std::optional<std::string> StoredTable::get(const std::string &key) {
    Shard &shard = shard_of(key);
    const std::lock_guard<Table> locked(shard.table);
    const auto found = shard.tentative.find(key);
    if (found != shard.tentative.end()) {
        return found->second.value;
    }
    if (!shard.table.has_key(key)) {
        return std::nullopt;
    }
    return shard.table.get(key);
}

bool StoredTable::set_tentative(const std::string &key, const std::string &value) {
    Shard &shard = shard_of(key);
    const std::lock_guard<Table> locked(shard.table);
    const std::size_t cost = cell_cost(key, value);
    const auto found = shard.tentative.find(key);
    const std::size_t before = found == shard.tentative.end() ? 0 : found->second.cost;
    if (cost > before && !m_budget.reserve(cost - before)) {
        return false;
    }
    if (found == shard.tentative.end()) {
        shard.tentative.emplace(key, Tentative{value, cost, committed_cost(shard.table, key)});
    } else {
        found->second.value = value;
        found->second.cost = cost;
    }
    m_budget.release(before > cost ? before - cost : 0);
    shard.charged += cost - before;
    shard.tentative_charge += cost - before;
    return true;
}

bool StoredTable::set_committed(const std::string &key, const std::string &value) {
    Shard &shard = shard_of(key);
    const std::lock_guard<Table> locked(shard.table);
    const std::size_t cost = cell_cost(key, value);
    const std::size_t before = committed_cost(shard.table, key);
    if (cost > before && !m_budget.reserve(cost - before)) {
        return false;
    }
    shard.table.set(key, value);
    shard.table.commit_changes();
    m_budget.release(before > cost ? before - cost : 0);
    shard.charged += cost - before;
    return true;
}

bool StoredTable::commit(std::size_t &allowance) {
    for (const auto &shard : m_shards) {
        const std::lock_guard<Table> locked(shard->table);
        // What stays is the new cell, charged as the change was; the cell it
        // replaced goes.
        std::size_t freed = 0;
        auto change = shard->tentative.begin();
        for (; change != shard->tentative.end() && allowance > 0; ++change) {
            shard->table.set(change->first, change->second.value);
            allowance -= std::min(allowance, change->second.cost);
            shard->tentative_charge -= change->second.cost;
            freed += change->second.replaced;
        }
        shard->table.commit_changes();
        shard->tentative.erase(shard->tentative.begin(), change);
        m_budget.release(freed);
        shard->charged -= freed;
        if (!shard->tentative.empty()) {
            return false;
        }
    }
    return true;
}

void StoredTable::rollback() {
    for (const auto &shard : m_shards) {
        const std::lock_guard<Table> locked(shard->table);
        shard->tentative.clear();
        m_budget.release(shard->tentative_charge);
        shard->charged -= shard->tentative_charge;
        shard->tentative_charge = 0;
    }
}

std::size_t StoredTable::tentative_charge() {
    std::size_t charge = 0;
    for (const auto &shard : m_shards) {
        const std::lock_guard<Table> locked(shard->table);
        charge += shard->tentative_charge;
    }
    return charge;
}

bool StoredTable::copy_tentative(CopyCursor &cursor, std::size_t &allowance, Cells &cells) {
    if (cursor.shard == 0 && !cursor.started) {
        // Room for them all at once: growing by doubling would move every
        // cell copied so far, in one turn.
        std::size_t count = 0;
        for (const auto &shard : m_shards) {
            const std::lock_guard<Table> locked(shard->table);
            count += shard->tentative.size();
        }
        cells.reserve(cells.size() + count);
    }
    for (; cursor.shard < SHARDS; ++cursor.shard, cursor.started = false) {
        Shard &shard = *m_shards[cursor.shard];
        const std::lock_guard<Table> locked(shard.table);
        const auto first =
            cursor.started ? shard.tentative.upper_bound(cursor.last) : shard.tentative.begin();
        auto change = first;
        for (; change != shard.tentative.end() && allowance > 0; ++change) {
            cells.emplace_back(change->first, change->second.value);
            allowance -= std::min(allowance, change->second.cost);
        }
        if (change != shard.tentative.end()) {
            if (change != first) {
                cursor.last = std::prev(change)->first;
                cursor.started = true;
            }
            return false;
        }
    }
    return true;
}

bool StoredTable::reserve(const std::string &key, const std::string &value) {
    Shard &shard = shard_of(key);
    const std::lock_guard<Table> locked(shard.table);
    const std::size_t before = key_charge(shard.table, shard.in_flight, key);
    const auto record = shard.in_flight.emplace(key, cell_cost(key, value));
    const std::size_t more = key_charge(shard.table, shard.in_flight, key) - before;
    if (!m_budget.reserve(more)) {
        shard.in_flight.erase(record);
        return false;
    }
    shard.charged += more;
    return true;
}

void StoredTable::end_reserved(const std::string &key, const std::string &value,
                               std::uint64_t order, bool kept) {
    Shard &shard = shard_of(key);
    const std::lock_guard<Table> locked(shard.table);
    const std::size_t before = key_charge(shard.table, shard.in_flight, key);
    const std::size_t cost = cell_cost(key, value);
    auto [record, last] = shard.in_flight.equal_range(key);
    while (record != last && record->second != cost) {
        ++record;
    }
    assert(record != last);
    shard.in_flight.erase(record);
    // Writes of one key end in any order when several threads end them; the
    // one the store keeps last is the one that stays.
    const bool others = shard.in_flight.count(key) != 0;
    const auto newest = shard.newest_kept.find(key);
    const bool newer = newest == shard.newest_kept.end() || newest->second < order;
    if (kept && newer) {
        shard.table.set(key, value);
        shard.table.commit_changes();
        if (others) {
            shard.newest_kept[key] = order;
        }
    }
    if (!others && newest != shard.newest_kept.end()) {
        shard.newest_kept.erase(newest);
    }
    // The reservation covered the dearest value the key could end with, so
    // its charge never grows here.
    const std::size_t after = key_charge(shard.table, shard.in_flight, key);
    assert(after <= before);
    m_budget.release(before - after);
    shard.charged -= before - after;
}
