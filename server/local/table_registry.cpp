/*
 * Hands each named table to one holder at a time and passes it on through a queue. acquire() finds
 * or makes the entry under the registry's mutex, then makes the holder its owner or queues it.
 * release(), decline_grant() and the last end_write() lead to grant_next(), which gives the table
 * to the head of the queue and wakes it; the woken holder calls acquire() again to collect it, or
 * stop_waiting() to turn it down. remove() wakes the whole queue without a grant, so that each
 * waiter looks the name up afresh.
 */
#include "table_registry.h"

#include <cassert>

namespace {

// A table's entry and its map node, with the two copies of its name there
// (the registry's key and the entry's), and its empty table, charged when it
// is made.
std::size_t table_cost(const std::string &name) {
    // A 10-byte name costs 20 + 512 = 532 bytes plus empty_cost().
    return 2 * name.size() + 512 + StoredTable::empty_cost();
}

}  // namespace

TableRegistry::TableRegistry(std::size_t memory_limit) : m_budget(memory_limit) {}

std::shared_ptr<TableEntry> TableRegistry::find(const std::string &name) {
    MutexLock guard(m_mutex);
    auto found = m_tables.find(name);
    return found == m_tables.end() ? nullptr : found->second;
}

TableRegistry::Access TableRegistry::acquire(LockHolder &holder, const std::string &name, Mode mode,
                                             bool transaction) {
    MutexLock guard(m_mutex);
    auto found = m_tables.find(name);
    if (found == m_tables.end()) {
        if (mode == Mode::existing) {
            return {Outcome::missing, nullptr};
        }
        const std::size_t cost = table_cost(name);
        // Paid before the entry is made, because its StoredTable takes cost as its base and
        // releases it when destroyed.
        if (!m_budget.reserve(cost)) {
            return {Outcome::out_of_memory, nullptr};
        }
        auto entry = std::make_shared<TableEntry>(name, m_budget, cost, &holder);
        m_tables.emplace(name, entry);
        return {Outcome::owned, entry, true, true};
    }
    const std::shared_ptr<TableEntry> &entry = found->second;
    const bool made_by_another = is_tentative(*entry) && owner_of(*entry) != &holder;
    if (mode == Mode::create_new && !made_by_another) {
        // A holder that already owned the table before this call keeps it; only an uncollected
        // grant is passed on.
        if (owner_of(*entry) == &holder && holder.m_granted == entry.get()) {
            // Granted to this wait once its maker kept it: nothing to use.
            MutexLock state(entry->m_mutex);
            decline_grant(holder, *entry);
        }
        return {Outcome::exists, nullptr};
    }
    if (owner_of(*entry) == &holder) {
        // Clearing m_granted makes a grant count as newly owned once; later calls by the same
        // owner get false.
        const bool granted = holder.m_granted == entry.get();
        holder.m_granted = nullptr;
        return {Outcome::owned, entry, granted};
    }
    if (holder.m_waiting_for == entry.get()) {
        return {Outcome::waiting, entry};
    }
    assert(holder.m_waiting_for == nullptr);
    MutexLock state(entry->m_mutex);
    // A free table with waiters is not taken, so a newcomer cannot overtake the queue.
    if (entry->m_owner == nullptr && entry->m_waiters.empty() &&
        (!transaction || entry->m_writes.load() == 0)) {
        entry->m_owner = &holder;
        return {Outcome::owned, entry, true};
    }
    // If A owns T1, and B owns T2 and waits for T1, then A asking for T2 follows T2 to B to T1 to
    // A, and is refused before it is queued.
    if (closes_cycle(holder, *entry)) {
        return {Outcome::deadlock, nullptr};
    }
    entry->m_waiters.push_back(&holder);
    holder.m_waiting_for = entry.get();
    holder.m_transaction = transaction;
    return {Outcome::waiting, entry};
}

void TableRegistry::begin_write(TableEntry &table) { table.m_writes.fetch_add(1); }

void TableRegistry::end_write(TableEntry &table) {
    // fetch_sub returns the count before the decrement, so 1 means this was the last write.
    if (table.m_writes.fetch_sub(1) != 1) {
        return;
    }
    // A transaction may wait at the head of the queue for the writes in
    // flight; whoever lowers the count to zero grants it. A write begun
    // since then grants it when that one ends.
    MutexLock guard(m_mutex);
    MutexLock state(table.m_mutex);
    if (table.m_owner == nullptr) {
        grant_next(table);
    }
}

std::shared_ptr<TableEntry> TableRegistry::add_loaded(const std::string &name) {
    const std::size_t cost = table_cost(name);
    if (!m_budget.reserve(cost)) {
        return nullptr;
    }
    auto entry = std::make_shared<TableEntry>(name, m_budget, cost);
    MutexLock guard(m_mutex);
    m_tables.emplace(name, entry);
    return entry;
}

void TableRegistry::release(LockHolder &holder, TableEntry &table) {
    MutexLock guard(m_mutex);
    MutexLock state(table.m_mutex);
    assert(table.m_owner == &holder);
    (void)holder;
    // Both fields are cleared first: grant_next() may leave the table without an owner, and a
    // woken create_new must find it kept.
    table.m_owner = nullptr;
    table.m_tentative = false;
    grant_next(table);
}

void TableRegistry::stop_waiting(LockHolder &holder, TableEntry &table) {
    MutexLock guard(m_mutex);
    MutexLock state(table.m_mutex);
    // The grant may have come before the holder gave up; the table must then move on, or the queue
    // behind it would stall.
    if (table.m_owner == &holder) {
        decline_grant(holder, table);
        return;
    }
    table.m_waiters.remove(&holder);
    if (holder.m_waiting_for == &table) {
        holder.m_waiting_for = nullptr;
    }
}

void TableRegistry::remove(LockHolder &holder, TableEntry &table) {
    MutexLock guard(m_mutex);
    MutexLock state(table.m_mutex);
    assert(table.m_owner == &holder);
    (void)holder;
    table.m_owner = nullptr;
    // Whoever still holds a pointer to the entry is turned away by run_if_free(). The caller needs
    // its own shared_ptr, since the erase below drops the registry's while the entry's queue and
    // lock are still in use.
    table.m_removed = true;
    auto found = m_tables.find(table.m_name);
    if (found != m_tables.end() && found->second.get() == &table) {
        m_tables.erase(found);
    }
    for (LockHolder *waiter : table.m_waiters) {
        waiter->m_waiting_for = nullptr;
        waiter->m_waker.wake();
    }
    table.m_waiters.clear();
}

bool TableRegistry::closes_cycle(const LockHolder &holder, const TableEntry &table) const {
    // Every wait was checked when it began, so the chain has no cycle of its
    // own and ends at an owner that waits for nothing.
    for (const LockHolder *owner = owner_of(table); owner != nullptr;) {
        if (owner == &holder) {
            return true;
        }
        const TableEntry *awaited = owner->m_waiting_for;
        owner = awaited == nullptr ? nullptr : owner_of(*awaited);
    }
    return false;
}

void TableRegistry::decline_grant(LockHolder &holder, TableEntry &table) {
    holder.m_granted = nullptr;
    table.m_owner = nullptr;
    grant_next(table);
}

// Expects the owner to be cleared already. A transaction held back by writes keeps its place at
// the head, and plain requests behind it wait too.
void TableRegistry::grant_next(TableEntry &table) {
    if (table.m_waiters.empty()) {
        return;
    }
    LockHolder *next = table.m_waiters.front();
    if (next->m_transaction && table.m_writes.load() != 0) {
        return;
    }
    table.m_waiters.pop_front();
    table.m_owner = next;
    next->m_waiting_for = nullptr;
    next->m_granted = &table;
    next->m_waker.wake();
}
