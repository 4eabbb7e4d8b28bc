#include "session.h"

Session::Session(TableRegistry &tables, Waker &waker)
    : ProtocolSession(waker), m_tables(tables), m_holder(waker) {}

Session::~Session() { abort_transaction(); }

Reply Session::create(const Message &request) {
    Taken taken = take(request, TableRegistry::Mode::create_new);
    if (!taken.entry) {
        return taken.refusal;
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
    const std::string value = top_value();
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
    for (const Held &held : m_held) {
        held.entry->data().commit();
        m_tables.release(m_holder, *held.entry);
    }
    m_held.clear();
    end_transaction();
    return ok();
}

void Session::abort_transaction() {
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

Session::Taken Session::take(const Message &request, TableRegistry::Mode mode) {
    const std::string name = request.get_table();
    TableRegistry::Access access = m_tables.acquire(m_holder, name, mode);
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
            taken.refusal = failed("no such table " + name);
            break;
        case TableRegistry::Outcome::exists:
            taken.refusal = failed("table exists");
            break;
        case TableRegistry::Outcome::deadlock:
            abort_transaction();
            taken.refusal = failed("deadlock on table " + name + "; transaction rolled back");
            break;
        case TableRegistry::Outcome::out_of_memory:
            taken.refusal = failed("out of memory");
            break;
    }
    return taken;
}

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

LocalSessions::LocalSessions(TableRegistry &tables) : m_tables(tables) {}

std::unique_ptr<ProtocolSession> LocalSessions::open(Waker &waker) {
    return std::make_unique<Session>(m_tables, waker);
}
