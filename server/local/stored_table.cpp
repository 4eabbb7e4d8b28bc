/*
 * Keeps a table's cells in shards, each under its own lock, and accounts for their memory against
 * a byte budget. A change waits beside the committed cells in one of two ways: as a tentative
 * value, which commit moves over and rollback drops, or as the recorded cost of a write in flight,
 * from reserve until end_reserved. Both pay in advance for the final cell, so commit and
 * end_reserved need no further reservation. Each shard's charged mirrors what the budget holds for
 * it, so the two change together under the shard's lock.
 */
#include "stored_table.h"

#include <algorithm>
#include <cassert>
#include <functional>
#include <iterator>

#include "mutex.h"

namespace {

// Estimated heap cost of an entry in a map of strings beside its key's and
// value's bytes (a node, two string headers, the allocator's headers and
// the bodies of strings too long for their headers): what a tentative change
// and a write in flight cost beyond their cell.
constexpr std::size_t ENTRY_OVERHEAD = 160;

// A Pending's allocation with its allocator's header.
template <class Pending>
constexpr std::size_t PENDING_COST = sizeof(Pending) + 16;

}  // namespace

// Depends on the two sizes alone, so values of equal length under one key cost the same;
// end_reserved relies on this to find a write's record.
std::size_t cell_cost(std::string_view key, std::string_view value) {
    return CellMap::block_cost(key.size(), value.size()) + CellMap::SLOT_COST;
}

// Written so that no term can wrap, whatever the charge is.
bool MemoryBudget::reserve(std::size_t bytes) {
    std::size_t used = m_used.load(std::memory_order_relaxed);
    do {
        // With a limit of 100 and 70 used, 30 more bytes pass (70 > 70 is false) and 31 are
        // refused (70 > 69). A failed exchange reloads used, so the test runs again on the fresh
        // figure.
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

// Reserves nothing: base must already be charged to the budget, since the destructor releases it
// along with the shards' charges.
StoredTable::StoredTable(MemoryBudget &budget, std::size_t base)
    : m_budget(budget), m_base(base) {}

StoredTable::~StoredTable() {
    std::size_t charged = m_base;
    for (Shard &shard : m_shards) {
        const MutexLock locked(shard.lock);
        charged += shard.charged;
    }
    m_budget.release(charged);
}

// A key maps to the same shard every time, so one lock covers its committed cell, its tentative
// change and its writes in flight.
StoredTable::Shard &StoredTable::shard_of(const std::string &key) {
    return m_shards[std::hash<std::string>()(key) % SHARDS];
}

std::size_t StoredTable::slots_due(Shard &shard) {
    return shard.slots_charged ? 0 : CellMap::FIRST_SLOTS_COST;
}

// Charges the shard's first slots along with the Pending, because commit and end_reserved later
// put cells into the map without asking the budget. Returns null, with nothing changed, when the
// budget refuses. The caller holds the shard's lock.
StoredTable::Pending *StoredTable::make_pending(Shard &shard) {
    if (!shard.pending) {
        const std::size_t cost = PENDING_COST<Pending> + slots_due(shard);
        if (!m_budget.reserve(cost)) {
            return nullptr;
        }
        shard.pending = std::make_unique<Pending>();
        shard.charged += cost;
        shard.slots_charged = true;
    }
    return shard.pending.get();
}

// Undoes make_pending once no change is left, and gives up the slots' charge when no cell is left
// either. It may free the Pending, so references into it must not be used afterwards.
void StoredTable::drop_if_idle(Shard &shard) {
    if (shard.pending && shard.pending->tentative.empty() && shard.pending->in_flight.empty()) {
        shard.pending.reset();
        m_budget.release(PENDING_COST<Pending>);
        shard.charged -= PENDING_COST<Pending>;
    }
    if (!shard.pending && shard.cells.size() == 0 && shard.slots_charged) {
        m_budget.release(CellMap::FIRST_SLOTS_COST);
        shard.charged -= CellMap::FIRST_SLOTS_COST;
        shard.slots_charged = false;
    }
}

std::size_t StoredTable::committed_cost(Shard &shard, const std::string &key) {
    const auto found = shard.cells.find(key);
    return found ? cell_cost(key, *found) : 0;
}

// Of the committed cell and the writes in flight only one value can stay, so the dearest is
// charged once, plus a record for each write. With a committed cost of 50, writes of 80 and 60 and
// a 3-byte key, that is 80 + 2 * 163 = 406.
std::size_t StoredTable::key_charge(Shard &shard, const std::string &key) {
    std::size_t dearest = committed_cost(shard, key);
    std::size_t records = 0;
    if (shard.pending) {
        const auto [first, last] = shard.pending->in_flight.equal_range(key);
        for (auto write = first; write != last; ++write) {
            dearest = std::max(dearest, write->second);
            records += key.size() + ENTRY_OVERHEAD;
        }
    }
    return dearest + records;
}

std::optional<std::string> StoredTable::get(const std::string &key) {
    Shard &shard = shard_of(key);
    const MutexLock locked(shard.lock);
    // A tentative value hides the committed one from whoever asks; keeping other sessions away is
    // up to the caller. Writes in flight are not visible here.
    if (shard.pending) {
        const auto change = shard.pending->tentative.find(key);
        if (change != shard.pending->tentative.end()) {
            return change->second.value;
        }
    }
    const auto found = shard.cells.find(key);
    if (!found) {
        return std::nullopt;
    }
    return std::string(*found);
}

bool StoredTable::set_tentative(const std::string &key, const std::string &value) {
    Shard &shard = shard_of(key);
    const MutexLock locked(shard.lock);
    Pending *pending = make_pending(shard);
    if (pending == nullptr) {
        return false;
    }
    // A change costs its cell and its entry in the tentative map.
    const std::size_t cost = cell_cost(key, value);
    const auto found = pending->tentative.find(key);
    const std::size_t before =
        found == pending->tentative.end() ? 0 : found->second.cost + ENTRY_OVERHEAD;
    const std::size_t after = cost + ENTRY_OVERHEAD;
    // Reserving only the growth, before the map is touched, leaves an earlier change of the key
    // intact on refusal.
    if (after > before && !m_budget.reserve(after - before)) {
        drop_if_idle(shard);
        return false;
    }
    if (found == pending->tentative.end()) {
        // The committed cell's cost is noted once, at the key's first change, and commit frees
        // that amount; the committed cell must therefore stay as it is until then.
        pending->tentative.emplace(key, Tentative{value, cost, committed_cost(shard, key)});
    } else {
        // A string keeps its buffer when a shorter value is assigned, which
        // the lower cost would no longer cover.
        found->second.value = value;
        found->second.value.shrink_to_fit();
        found->second.cost = cost;
    }
    m_budget.release(before > after ? before - after : 0);
    // For a cheaper value the unsigned difference wraps, and adding it subtracts: going from 360
    // to 280 lowers the charge by 80.
    shard.charged += after - before;
    pending->tentative_charge += after - before;
    return true;
}

bool StoredTable::set_committed(const std::string &key, const std::string &value) {
    Shard &shard = shard_of(key);
    const MutexLock locked(shard.lock);
    const std::size_t cost = cell_cost(key, value) + slots_due(shard);
    const std::size_t before = committed_cost(shard, key);
    if (cost > before && !m_budget.reserve(cost - before)) {
        return false;
    }
    shard.cells.set(key, value);
    shard.slots_charged = true;
    m_budget.release(before > cost ? before - cost : 0);
    shard.charged += cost - before;
    return true;
}

// Returns false while changes remain; calling again resumes, as published changes have left the
// tentative maps. The last change may overdraw the allowance, which stops at 0: with 100 and three
// changes of 60, two are published and the third waits.
bool StoredTable::commit(std::size_t &allowance) {
    for (Shard &shard : m_shards) {
        const MutexLock locked(shard.lock);
        if (!shard.pending) {
            continue;
        }
        std::map<std::string, Tentative> &tentative = shard.pending->tentative;
        // What stays is the new cell, charged as the change was; the cell it
        // replaced and the change's entry go.
        std::size_t freed = 0;
        auto change = tentative.begin();
        for (; change != tentative.end() && allowance > 0; ++change) {
            shard.cells.set(change->first, change->second.value);
            allowance -= std::min(allowance, change->second.cost);
            shard.pending->tentative_charge -= change->second.cost + ENTRY_OVERHEAD;
            // With a replaced cell of 50 and a new one of 80, the charge was 50 + 80 + 160 = 290;
            // freeing 50 + 160 leaves the new cell's 80.
            freed += change->second.replaced + ENTRY_OVERHEAD;
        }
        tentative.erase(tentative.begin(), change);
        m_budget.release(freed);
        shard.charged -= freed;
        if (!tentative.empty()) {
            return false;
        }
        drop_if_idle(shard);
    }
    return true;
}

void StoredTable::rollback() {
    for (Shard &shard : m_shards) {
        const MutexLock locked(shard.lock);
        if (!shard.pending) {
            continue;
        }
        shard.pending->tentative.clear();
        m_budget.release(shard.pending->tentative_charge);
        shard.charged -= shard.pending->tentative_charge;
        // The Pending survives if writes are in flight, so its count must restart from zero.
        shard.pending->tentative_charge = 0;
        drop_if_idle(shard);
    }
}

std::size_t StoredTable::tentative_charge() {
    std::size_t charge = 0;
    for (Shard &shard : m_shards) {
        const MutexLock locked(shard.lock);
        charge += shard.pending ? shard.pending->tentative_charge : 0;
    }
    return charge;
}

// Resumes by key, not by iterator, since the lock is released between calls. The tentative changes
// must stay the same until it returns true, or the copy could miss some.
bool StoredTable::copy_tentative(CopyCursor &cursor, std::size_t &allowance, Cells &cells) {
    if (cursor.shard == 0 && !cursor.started) {
        // Room for them all at once: growing by doubling would move every
        // cell copied so far, in one turn.
        std::size_t count = 0;
        for (Shard &shard : m_shards) {
            const MutexLock locked(shard.lock);
            count += shard.pending ? shard.pending->tentative.size() : 0;
        }
        cells.reserve(cells.size() + count);
    }
    for (; cursor.shard < SHARDS; ++cursor.shard, cursor.started = false) {
        Shard &shard = m_shards[cursor.shard];
        const MutexLock locked(shard.lock);
        if (!shard.pending) {
            continue;
        }
        const std::map<std::string, Tentative> &tentative = shard.pending->tentative;
        const auto first = cursor.started ? tentative.upper_bound(cursor.last) : tentative.begin();
        auto change = first;
        for (; change != tentative.end() && allowance > 0; ++change) {
            cells.emplace_back(change->first, change->second.value);
            allowance -= std::min(allowance, change->second.cost);
        }
        if (change != tentative.end()) {
            // With the allowance already spent on reaching this shard, nothing was copied from it,
            // so there is no previous change to name and the cursor stays put.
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
    const MutexLock locked(shard.lock);
    Pending *pending = make_pending(shard);
    if (pending == nullptr) {
        return false;
    }
    const std::size_t before = key_charge(shard, key);
    // The record goes in first so that key_charge can price it; the lock hides it until the budget
    // agrees. Over a committed cost of 50 with a 3-byte key, a write of 80 adds 80 + 163 - 50 =
    // 193, and a second of 60 adds just its record, 163.
    const auto record = pending->in_flight.emplace(key, cell_cost(key, value));
    const std::size_t more = key_charge(shard, key) - before;
    if (!m_budget.reserve(more)) {
        pending->in_flight.erase(record);
        drop_if_idle(shard);
        return false;
    }
    shard.charged += more;
    return true;
}

// Needs the same key and value as the matching reserve, whose record also keeps the Pending alive
// until now. When kept is false, only the reservation goes.
void StoredTable::end_reserved(const std::string &key, const std::string &value,
                               std::uint64_t order, bool kept) {
    Shard &shard = shard_of(key);
    const MutexLock locked(shard.lock);
    assert(shard.pending);
    const std::size_t before = key_charge(shard, key);
    const std::size_t cost = cell_cost(key, value);
    auto [record, last] = shard.pending->in_flight.equal_range(key);
    // Records hold nothing but a cost, so any one of equal cost will do.
    while (record != last && record->second != cost) {
        ++record;
    }
    assert(record != last);
    shard.pending->in_flight.erase(record);
    // Writes of one key end in any order when several threads end them; the
    // one the store keeps last is the one that stays.
    Pending &pending = *shard.pending;
    const bool others = pending.in_flight.count(key) != 0;
    const auto newest = pending.newest_kept.find(key);
    const bool newer = newest == pending.newest_kept.end() || newest->second < order;
    if (kept && newer) {
        shard.cells.set(key, value);
        // The order matters only to writes still in flight. If order 7 ends before 5, 7 is noted
        // and 5 then leaves the cell alone; as the last one, 5 also removes the note.
        if (others) {
            pending.newest_kept[key] = order;
        }
    }
    if (!others && newest != pending.newest_kept.end()) {
        pending.newest_kept.erase(newest);
    }
    // The reservation covered the dearest value the key could end with, so
    // its charge never grows here.
    const std::size_t after = key_charge(shard, key);
    assert(after <= before);
    m_budget.release(before - after);
    shard.charged -= before - after;
    drop_if_idle(shard);
}
