/*
 * Carries out a client's table requests on tables in memory that all sessions share, and has
 * changes kept by a store when there is one. A request first tries the table while it is free,
 * else take() acquires it, and a request that must wait is parked and later run again from the
 * start. Store requests run twice as well: the first pass submits the change and parks, the second
 * finds the answer with take_store_result(). In a transaction, tables stay in m_held until
 * commit() or abort_transaction(), and only the COMMIT goes to the store.
 */
#include "session.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace {

StoreResult store_outcome(bool kept, const std::string &failure) {
    return kept ? StoreResult{} : StoreResult{StoreStatus::failed, std::string(), failure};
}

}  // namespace

Session::Session(TableRegistry &tables, Waker &waker, ChangeSink *store)
    : ProtocolSession(waker), m_tables(tables), m_holder(waker), m_store(store) {}

// A session that ends in mid-transaction rolls back here, which frees its tables for those
// waiting.
Session::~Session() { abort_transaction(); }

Reply Session::create(const Message &request) {
    // Inside a transaction the creation is kept with its COMMIT.
    const bool kept_now = m_store != nullptr && !in_transaction();
    // The answer must be looked for before take(): on the second pass the session already owns the
    // new table, and asking to create it again would be wrong.
    if (kept_now) {
        if (std::optional<StoreResult> answer = take_store_result()) {
            const bool kept = answer->status == StoreStatus::ok;
            end_creation(kept);
            return kept ? ok() : failed(answer->error);
        }
    }
    Taken taken = take(request, TableRegistry::Mode::create_new);
    if (!taken.entry) {
        return taken.refusal;
    }
    if (kept_now) {
        // The table stays owned until the answer comes, so nobody else uses a table that the store
        // may still refuse.
        m_creating = taken.entry;
        return submit(request, {TableChanges{taken.entry->name(), {}}});
    }
    give_back(taken, true);
    return ok();
}

Reply Session::get(const Message &request) {
    if (stack_is_full()) {
        return failed("stack is full");
    }
    std::string value;
    const auto read = [&](StoredTable &table) { value = table.get(request.get_key()); };
    if (run_plain_if_free(request, read)) {
        return push(value);
    }
    Taken taken = take(request, TableRegistry::Mode::existing);
    if (!taken.entry) {
        return taken.refusal;
    }
    // When the read throws, a table that this request took must be given back first, or it would
    // stay owned after a failed get.
    try {
        read(taken.entry->data());
    } catch (const OperationException &) {
        give_back(taken, false);
        throw;
    }
    give_back(taken, true);
    return push(value);
}

Reply Session::set(const Message &request) {
    // The value is only read here and popped once stored, so a set that fails or parks leaves the
    // stack as it was.
    const std::string value = top_value();
    if (m_store != nullptr && !in_transaction()) {
        return store_plain_set(request, value);
    }
    const std::string key = request.get_key();
    bool stored = false;
    const auto write = [&](StoredTable &table) {
        stored =
            in_transaction() ? table.set_tentative(key, value) : table.set_committed(key, value);
    };
    if (!run_plain_if_free(request, write)) {
        Taken taken = take(request, TableRegistry::Mode::create_if_missing);
        if (!taken.entry) {
            return taken.refusal;
        }
        write(taken.entry->data());
        give_back(taken, stored);
    }
    return stored ? pop() : failed("out of memory");
}

Reply Session::commit() {
    if (!in_transaction()) {
        return failed("not in a transaction");
    }
    if (m_store != nullptr) {
        if (std::optional<StoreResult> answer = take_store_result()) {
            if (answer->status != StoreStatus::ok) {
                abort_transaction();
                return failed(answer->error + "; transaction rolled back");
            }
        } else {
            ChangeBatch batch = transaction_changes();
            // A transaction that only read, or did nothing, has an empty batch and commits without
            // the store.
            if (!batch.empty()) {
                // commit() is given no request, so it builds one to be run again when the store
                // answers.
                return submit(Message(MessageType::COMMIT, {}), std::move(batch));
            }
        }
    }
    // Reached without a store, with nothing to keep, or after the store said ok: memory never
    // commits what the store has not kept. Each table is committed before its release, so the next
    // owner finds the new values.
    for (const Held &held : m_held) {
        std::size_t unbounded = SIZE_MAX;
        held.entry->data().commit(unbounded);
        m_tables.release(m_holder, *held.entry);
    }
    m_held.clear();
    end_transaction();
    return ok();
}

void Session::abort_transaction() {
    // Only a session destroyed while it awaits the store still has a table
    // in the making; its waiters must not wait for an owner that is gone.
    if (m_creating) {
        m_tables.remove(m_holder, *m_creating);
        m_creating.reset();
    }
    if (m_parked_on) {
        m_tables.stop_waiting(m_holder, *m_parked_on);
        m_parked_on.reset();
        unpark();
    }
    for (const Held &held : m_held) {
        held.entry->data().rollback();
        // A table made by this transaction goes away with it; one that was there before is only
        // released.
        if (held.created) {
            m_tables.remove(m_holder, *held.entry);
        } else {
            m_tables.release(m_holder, *held.entry);
        }
    }
    m_held.clear();
    end_transaction();
}

Session::Taken Session::take(const Message &request, TableRegistry::Mode mode) {
    const std::string name = request.get_table();
    TableRegistry::Access access = m_tables.acquire(m_holder, name, mode, in_transaction());
    // acquire() has settled the earlier wait, if any; the waiting case below sets this again.
    m_parked_on.reset();
    Taken taken;
    switch (access.outcome) {
        case TableRegistry::Outcome::owned:
            taken.entry = access.entry;
            taken.newly_owned = access.newly_owned;
            taken.created = access.created;
            // Only a newly owned table is recorded, so two sets on one table leave one entry and
            // it is released once.
            if (in_transaction() && access.newly_owned) {
                m_held.push_back({access.entry, access.created});
            }
            break;
        case TableRegistry::Outcome::waiting:
            m_parked_on = access.entry;
            taken.refusal = park(request);
            break;
        case TableRegistry::Outcome::missing:
            taken.refusal = failed("no such table " + name);
            break;
        case TableRegistry::Outcome::exists:
            taken.refusal = failed("table exists");
            break;
        case TableRegistry::Outcome::deadlock:
            // This gives up all the tables held, and the result carries no entry, so callers
            // return the refusal and have nothing to give back.
            abort_transaction();
            taken.refusal = failed("deadlock on table " + name + "; transaction rolled back");
            break;
        case TableRegistry::Outcome::out_of_memory:
            taken.refusal = failed("out of memory");
            break;
    }
    return taken;
}

// Runs use on the table without taking ownership, and returns true only if it ran. m_recent
// remembers the last table, so repeated requests for one name skip the lookup; it is dropped when
// the table is missing or cannot be used at once, so that the next request looks afresh.
template <class Use>
bool Session::run_plain_if_free(const Message &request, Use use) {
    // A resumed request goes through take(), which ends its parking: it owns
    // the table now, or finds what became of a removed one.
    if (in_transaction() || m_parked_on) {
        return false;
    }
    const std::string name = request.get_table();
    if (!m_recent || m_recent->name() != name) {
        m_recent = m_tables.find(name);
    }
    if (m_recent && m_tables.run_if_free(*m_recent, use)) {
        return true;
    }
    m_recent.reset();
    return false;
}

// Ends a request's hold on a table. If a transaction holds a and a get finds no such key in b, b
// is released while a stays; had the failed key been in a, a would stay too. A table created for a
// request that then failed is removed.
void Session::give_back(const Taken &taken, bool used) {
    if (in_transaction() && (used || !taken.newly_owned)) {
        return;  // the transaction keeps it until COMMIT or rollback
    }
    if (in_transaction()) {
        m_held.pop_back();  // taken by this request, so the last one held
    }
    if (taken.created && !used) {
        m_tables.remove(m_holder, *taken.entry);
    } else {
        m_tables.release(m_holder, *taken.entry);
    }
}

Reply Session::store_plain_set(const Message &request, const std::string &value) {
    if (std::optional<StoreResult> answer = take_store_result()) {
        const bool kept = answer->status == StoreStatus::ok;
        end_creation(kept);
        return kept ? pop() : failed(answer->error);
    }
    const std::string key = request.get_key();
    // A free table's write begins under its lock, so that no transaction
    // takes the table in between, and goes to the store once the lock is
    // released: a store may complete it inside submit(), and the completion
    // takes that lock. Memory applies the writes in the store's order anyway.
    bool begun = false;
    // begin reads m_recent only when it runs, after run_plain_if_free() has pointed it at this
    // table. It stays set on success, so submit_set() gets the same entry.
    const auto begin = [&](StoredTable &) { begun = begin_set(*m_recent, key, value); };
    if (run_plain_if_free(request, begin)) {
        return begun ? submit_set(m_recent, request, key, value) : failed("out of memory");
    }
    Taken taken = take(request, TableRegistry::Mode::create_if_missing);
    if (!taken.entry) {
        return taken.refusal;
    }
    begun = begin_set(*taken.entry, key, value);
    // A table that this set creates stays owned until the answer, when end_creation() keeps or
    // removes it; an existing one is given back before the submit.
    if (begun && taken.created) {
        m_creating = taken.entry;
    } else {
        give_back(taken, begun);
    }
    return begun ? submit_set(taken.entry, request, key, value) : failed("out of memory");
}

// Reserves memory before the store is asked, so a shortage refuses the set with nothing sent.
// After true, the completion in submit_set() must end both the reservation and the write.
bool Session::begin_set(TableEntry &entry, const std::string &key, const std::string &value) {
    if (!entry.data().reserve(key, value)) {
        return false;
    }
    m_tables.begin_write(entry);
    return true;
}

Reply Session::submit_set(const std::shared_ptr<TableEntry> &entry, const Message &request,
                          const std::string &key, const std::string &value) {
    // Must come before submit(), which may call the completion before it returns.
    StoreCallback answer = await_store(request);
    // The completion runs on the store's thread, in the order the store keeps
    // the writes, so memory takes them in the file's order. It holds what it
    // uses, never the session, which may be gone by then.
    m_store->submit({TableChanges{entry->name(), {{key, value}}}},
                    [tables = &m_tables, entry, key, value, answer](bool kept,
                                                                    const std::string &failure) {
                        entry->data().end_reserved(key, value, kept);
                        tables->end_write(*entry);
                        // Last, so that the resumed session finds the write already settled in
                        // memory.
                        answer(store_outcome(kept, failure));
                    });
    return parked();
}

// For creations and commits, whose tables the session still owns: the completion only passes on
// the answer, and the second pass changes memory.
Reply Session::submit(const Message &request, ChangeBatch batch) {
    StoreCallback answer = await_store(request);
    m_store->submit(std::move(batch), [answer](bool kept, const std::string &failure) {
        answer(store_outcome(kept, failure));
    });
    return parked();
}

ChangeBatch Session::transaction_changes() {
    ChangeBatch batch;
    for (const Held &held : m_held) {
        TableChanges changes{held.entry->name(), {}};
        StoredTable::CopyCursor cursor;
        std::size_t unbounded = SIZE_MAX;
        held.entry->data().copy_tentative(cursor, unbounded, changes.cells);
        // A created table is sent even without cells, as the store must learn of it. Having
        // created a, read b and written one key in c, the batch holds a with no cells and c with
        // one.
        if (held.created || !changes.cells.empty()) {
            batch.push_back(std::move(changes));
        }
    }
    return batch;
}

void Session::end_creation(bool kept) {
    // A set on a table that already existed has nothing to end here.
    if (!m_creating) {
        return;
    }
    if (kept) {
        m_tables.release(m_holder, *m_creating);
    } else {
        m_tables.remove(m_holder, *m_creating);
    }
    m_creating.reset();
}

LocalSessions::LocalSessions(TableRegistry &tables, ChangeSink *store)
    : m_tables(tables), m_store(store) {}

// Sessions share one registry, which must outlive them; with a null store they work in memory
// alone.
std::unique_ptr<ProtocolSession> LocalSessions::open(Waker &waker) {
    return std::make_unique<Session>(m_tables, waker, m_store);
}
