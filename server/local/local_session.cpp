#include "local_session.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace {

// What a table costs a turn beside its cells: locking its shards.
constexpr std::size_t TABLE_TURN_COST = 512;

// A COMMIT's answer that the store did not keep: the transaction is over.
StoreResult rolled_back(StoreResult answer) {
    answer.error += "; transaction rolled back";
    answer.rolled_back = true;
    return answer;
}

}  // namespace

LocalSession::LocalSession(TableRegistry &tables, Waker &waker, ChangeSink *store,
                           std::size_t commit_turn)
    : ProtocolSession(waker),
      m_tables(tables),
      m_holder(waker),
      m_store(store),
      m_thread(waker.thread()),
      m_commit_turn(commit_turn) {}

LocalSession::~LocalSession() { abort_transaction(); }

Reply LocalSession::create(const Message &request) {
    // Inside a transaction the creation is kept with its COMMIT.
    const bool kept_now = m_store != nullptr && !in_transaction();
    if (kept_now) {
        if (std::optional<StoreResult> answer = take_store_result()) {
            return end_creation(*answer) ? ok() : refusal(*answer, request);
        }
    }
    Taken taken = take(request, TableRegistry::Mode::create_new);
    if (!taken.entry) {
        return taken.refusal;
    }
    if (kept_now) {
        m_creating = taken.entry;
        return submit(request, {TableChanges{taken.entry->name(), {}}}, 0);
    }
    give_back(taken, true);
    return ok();
}

Reply LocalSession::get(const Message &request) {
    std::optional<std::string> value;
    const auto read = [&](StoredTable &table) { value = table.get(request.get_key()); };
    if (!run_plain_if_free(request, read)) {
        Taken taken = take(request, TableRegistry::Mode::existing);
        if (!taken.entry) {
            return taken.refusal;
        }
        read(taken.entry->data());
        give_back(taken, value.has_value());
    }
    return value ? push_stored(*value) : refusal(StoreResult(StoreStatus::no_key), request);
}

Reply LocalSession::set(const Message &request) {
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

Reply LocalSession::commit() {
    // The wake-up that ends a turn, or the store's answer.
    const std::optional<StoreResult> answer = take_store_result();
    if (!m_commit) {
        m_commit = Committing();
        if (m_store != nullptr) {
            m_commit->charge = copy_charge();
            if (!m_tables.reserve_memory(m_commit->charge)) {
                m_commit.reset();
                abort_transaction();
                return failed("out of memory; transaction rolled back");
            }
            m_commit->stage = Committing::Stage::copying;
        }
    }
    switch (m_commit->stage) {
        case Committing::Stage::copying:
            return copy_changes();
        case Committing::Stage::storing:
            if (answer->status != StoreStatus::ok) {
                return refusal(rolled_back(*answer), Message(MessageType::COMMIT, {}));
            }
            m_commit->stage = Committing::Stage::publishing;
            m_commit->table = 0;
            break;
        case Committing::Stage::publishing:
            break;
    }
    return publish(m_commit_turn) ? ok() : end_turn();
}

std::size_t LocalSession::copy_charge() {
    std::size_t charge = 0;
    for (const Held &held : m_held) {
        charge += held.entry->data().tentative_charge();
    }
    return charge;
}

Reply LocalSession::copy_changes() {
    std::size_t allowance = m_commit_turn;
    ChangeBatch &batch = m_commit->batch;
    for (; m_commit->table < m_held.size(); ++m_commit->table) {
        const Held &held = m_held[m_commit->table];
        if (!m_commit->copying_table) {
            batch.push_back({held.entry->name(), {}});
            m_commit->copying_table = true;
            m_commit->cursor = StoredTable::CopyCursor();
            allowance -= std::min(allowance, TABLE_TURN_COST);
        }
        if (!held.entry->data().copy_tentative(m_commit->cursor, allowance, batch.back().cells)) {
            return end_turn();
        }
        if (!held.created && batch.back().cells.empty()) {
            batch.pop_back();
        }
        m_commit->copying_table = false;
    }
    if (batch.empty()) {
        m_tables.release_memory(m_commit->charge);
        return publish(m_commit_turn) ? ok() : end_turn();
    }
    m_commit->stage = Committing::Stage::storing;
    return submit(Message(MessageType::COMMIT, {}), std::move(batch), m_commit->charge);
}

bool LocalSession::publish(std::size_t allowance) {
    for (; m_commit->table < m_held.size(); ++m_commit->table) {
        if (!m_held[m_commit->table].entry->data().commit(allowance)) {
            return false;
        }
        allowance -= std::min(allowance, TABLE_TURN_COST);
    }
    for (const Held &held : m_held) {
        m_tables.release(m_holder, *held.entry);
    }
    m_held.clear();
    m_commit.reset();
    end_transaction();
    return true;
}

Reply LocalSession::end_turn() {
    await_store(Message(MessageType::COMMIT, {}))(StoreResult{});
    return parked();
}

void LocalSession::abort_transaction() {
    if (m_commit && m_commit->stage == Committing::Stage::publishing) {
        // Decided, and kept by the store if there is one: it ends as a commit
        // whatever became of the client.
        publish(SIZE_MAX);
        return;
    }
    if (m_commit && m_commit->stage == Committing::Stage::copying) {
        m_tables.release_memory(m_commit->charge);
    }
    m_commit.reset();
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
        if (held.created) {
            m_tables.remove(m_holder, *held.entry);
        } else {
            m_tables.release(m_holder, *held.entry);
        }
    }
    m_held.clear();
    end_transaction();
}

LocalSession::Taken LocalSession::take(const Message &request, TableRegistry::Mode mode) {
    const std::string name = request.get_table();
    TableRegistry::Access access = m_tables.acquire(m_holder, name, mode, in_transaction());
    m_parked_on.reset();
    Taken taken;
    switch (access.outcome) {
        case TableRegistry::Outcome::owned:
            taken.entry = access.entry;
            taken.newly_owned = access.newly_owned;
            taken.created = access.created;
            if (in_transaction() && access.newly_owned) {
                m_held.push_back({access.entry, access.created});
            }
            break;
        case TableRegistry::Outcome::waiting:
            m_parked_on = access.entry;
            taken.refusal = park(request);
            break;
        case TableRegistry::Outcome::missing:
            taken.refusal = refusal(StoreResult(StoreStatus::no_table), request);
            break;
        case TableRegistry::Outcome::exists:
            taken.refusal = refusal(StoreResult(StoreStatus::table_exists), request);
            break;
        case TableRegistry::Outcome::deadlock:
            abort_transaction();
            taken.refusal = failed(deadlock_text(name, true));
            break;
        case TableRegistry::Outcome::out_of_memory:
            taken.refusal = failed("out of memory");
            break;
    }
    return taken;
}

template <class Use>
bool LocalSession::run_plain_if_free(const Message &request, Use use) {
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

void LocalSession::give_back(const Taken &taken, bool used) {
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

Reply LocalSession::store_plain_set(const Message &request, const std::string &value) {
    if (std::optional<StoreResult> answer = take_store_result()) {
        return end_creation(*answer) ? pop() : refusal(*answer, request);
    }
    const std::string key = request.get_key();
    // A free table's write begins under its lock, so that no transaction
    // takes the table in between, and goes to the store once the lock is
    // released: a store may complete it inside submit(), and the completion
    // takes that lock. Memory applies the writes in the store's order anyway.
    bool begun = false;
    const auto begin = [&](StoredTable &) { begun = begin_set(*m_recent, key, value); };
    if (run_plain_if_free(request, begin)) {
        if (begun) {
            return submit_set(m_recent, request, key, value);
        }
        // Read ahead, the memory may be there once the SETs before are answered.
        return reading_ahead() ? defer() : failed("out of memory");
    }
    if (reading_ahead()) {
        return defer();  // a wait for the table, or its creation, is not undone
    }
    Taken taken = take(request, TableRegistry::Mode::create_if_missing);
    if (!taken.entry) {
        return taken.refusal;
    }
    begun = begin_set(*taken.entry, key, value);
    if (begun && taken.created) {
        m_creating = taken.entry;
    } else {
        give_back(taken, begun);
    }
    return begun ? submit_set(taken.entry, request, key, value) : failed("out of memory");
}

bool LocalSession::begin_set(TableEntry &entry, const std::string &key, const std::string &value) {
    if (!entry.data().reserve(key, value)) {
        return false;
    }
    m_tables.begin_write(entry);
    return true;
}

Reply LocalSession::submit_set(const std::shared_ptr<TableEntry> &entry, const Message &request,
                               const std::string &key, const std::string &value) {
    // A SET that creates its table keeps it owned until the answer, and so
    // waits for it; any other goes on without (see ProtocolSession).
    const bool creating = m_creating != nullptr;
    StoreCallback answer = creating ? await_store(request, true) : pipeline_set(request);
    // The completion runs on this session's thread, or the store's, and
    // memory takes the writes in the store's order, which it tells. It holds
    // what it uses, never the session, which may be gone by then.
    hand_to_store({TableChanges{entry->name(), {{key, value}}}},
                  [tables = &m_tables, entry, key, value, answer](const StoreResult &result,
                                                                  std::uint64_t order) {
                      entry->data().end_reserved(key, value, order,
                                                 result.status == StoreStatus::ok);
                      tables->end_write(*entry);
                      answer(result);
                  });
    return creating ? parked() : held();
}

Reply LocalSession::submit(const Message &request, ChangeBatch batch, std::size_t charge) {
    StoreCallback answer = await_store(request, true);
    hand_to_store(std::move(batch),
                  [tables = &m_tables, charge, answer](const StoreResult &result, std::uint64_t) {
                      tables->release_memory(charge);
                      answer(result);
                  });
    return parked();
}

void LocalSession::hand_to_store(ChangeBatch batch, ChangeCallback done) {
    std::vector<Change> changes;
    changes.push_back(Change{std::move(batch), std::move(done)});
    m_store->submit(std::move(changes), m_thread);
}

bool LocalSession::end_creation(const StoreResult &answer) {
    const bool kept = answer.status == StoreStatus::ok;
    if (!m_creating) {
        return kept;
    }
    if (kept) {
        m_tables.release(m_holder, *m_creating);
    } else {
        m_tables.remove(m_holder, *m_creating);
    }
    m_creating.reset();
    return kept;
}

LocalSessionFactory::LocalSessionFactory(TableRegistry &tables, ChangeSink *store)
    : m_tables(tables), m_store(store) {}

LocalSessionFactory::~LocalSessionFactory() = default;

std::unique_ptr<ProtocolSession> LocalSessionFactory::open(Waker &waker) {
    return std::make_unique<LocalSession>(m_tables, waker, sink_for(waker.thread()));
}

ChangeSink *LocalSessionFactory::sink_for(SessionThread *thread) {
    if (m_store == nullptr || thread == nullptr) {
        return m_store;
    }
    MutexLock guard(m_mutex);
    std::unique_ptr<ChangeOutbox> &outbox = m_outboxes[thread];
    if (!outbox) {
        outbox = std::make_unique<ChangeOutbox>(*m_store, *thread);
    }
    return outbox.get();
}
