#include "stored_table.h"

#include <functional>
#include <mutex>

namespace {

// A map node (links, colour and two string headers) plus the allocator's
// headers for it and for string bodies too long to live inside the header.
constexpr std::size_t CELL_OVERHEAD = 160;

// A tentative change costs its cell and the Charge node that follows it.
std::size_t tentative_cost(const std::string &key, const std::string &value) {
    return cell_cost(key, value) + key.size() + CELL_OVERHEAD;
}

// Cost of the committed value of key, 0 when there is none. Precondition: the
// table is locked and key has no tentative value.
std::size_t committed_cost(Table &table, const std::string &key) {
    return table.has_key(key) ? cell_cost(key, table.get(key)) : 0;
}

}  // namespace

std::size_t cell_cost(const std::string &key, const std::string &value) {
    return key.size() + value.size() + CELL_OVERHEAD;
}

bool MemoryBudget::reserve(std::size_t bytes) {
    std::size_t used = m_used.load(std::memory_order_relaxed);
    do {
        if (bytes > m_limit - used) {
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

std::string StoredTable::get(const std::string &key) {
    Shard &shard = shard_of(key);
    const std::lock_guard<Table> locked(shard.table);
    return shard.table.get(key);
}

bool StoredTable::set_tentative(const std::string &key, const std::string &value) {
    Shard &shard = shard_of(key);
    const std::lock_guard<Table> locked(shard.table);
    const std::size_t cost = tentative_cost(key, value);
    auto found = shard.charges.find(key);
    const std::size_t before = found == shard.charges.end() ? 0 : found->second.tentative;
    if (cost > before && !m_budget.reserve(cost - before)) {
        return false;
    }
    if (found == shard.charges.end()) {
        // No tentative value yet, so has_key and get see the committed one.
        found = shard.charges.emplace(key, Charge{cost, committed_cost(shard.table, key)}).first;
    }
    shard.table.set(key, value);
    m_budget.release(before > cost ? before - cost : 0);
    shard.charged += cost - before;
    found->second.tentative = cost;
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

void StoredTable::commit() {
    for (const auto &shard : m_shards) {
        const std::lock_guard<Table> locked(shard->table);
        shard->table.commit_changes();
        // What stays is the new cell; the cell it replaced and the Charge node go.
        std::size_t freed = 0;
        for (const auto &[key, charge] : shard->charges) {
            freed += charge.replaced + key.size() + CELL_OVERHEAD;
        }
        shard->charges.clear();
        m_budget.release(freed);
        shard->charged -= freed;
    }
}

void StoredTable::rollback() {
    for (const auto &shard : m_shards) {
        const std::lock_guard<Table> locked(shard->table);
        shard->table.rollback_changes();
        std::size_t freed = 0;
        for (const auto &entry : shard->charges) {
            freed += entry.second.tentative;
        }
        shard->charges.clear();
        m_budget.release(freed);
        shard->charged -= freed;
    }
}

std::vector<std::pair<std::string, std::string>> StoredTable::tentative_changes() {
    std::vector<std::pair<std::string, std::string>> changes;
    for (const auto &shard : m_shards) {
        const std::lock_guard<Table> locked(shard->table);
        for (const auto &entry : shard->charges) {
            changes.emplace_back(entry.first, shard->table.get(entry.first));
        }
    }
    return changes;
}

bool StoredTable::reserve(const std::string &key, const std::string &value, std::size_t &reserved) {
    Shard &shard = shard_of(key);
    const std::lock_guard<Table> locked(shard.table);
    const std::size_t cost = cell_cost(key, value);
    const std::size_t before = committed_cost(shard.table, key);
    reserved = cost > before ? cost - before : 0;
    return reserved == 0 || m_budget.reserve(reserved);
}

// Another write in flight on the key may have changed its value since the
// reservation, so the charge is settled with the value it replaces now.
void StoredTable::set_reserved(const std::string &key, const std::string &value,
                               std::size_t reserved) {
    Shard &shard = shard_of(key);
    const std::lock_guard<Table> locked(shard.table);
    const std::size_t cost = cell_cost(key, value);
    const std::size_t before = committed_cost(shard.table, key);
    shard.table.set(key, value);
    shard.table.commit_changes();
    if (reserved + before >= cost) {
        m_budget.release(reserved + before - cost);
    } else {
        m_budget.charge(cost - before - reserved);
    }
    shard.charged = shard.charged - before + cost;
}
