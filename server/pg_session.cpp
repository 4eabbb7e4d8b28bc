/*
 * Answers table requests through an asynchronous store, running each request in two passes. The
 * first pass starts the store call and returns parked(); once the outcome is in, the same method
 * runs again, takes it and builds the reply. Code ahead of the result check therefore runs twice
 * and must change nothing. A store transaction is made at the first table use, and end() clears it
 * together with the session's own transaction state.
 */
#include "pg_session.h"

#include <utility>

PgSession::PgSession(PgStore &store, std::chrono::milliseconds wait_limit, Waker &waker)
    : ProtocolSession(waker), m_store(store), m_wait_limit(wait_limit) {}

PgSession::~PgSession() { end(); }

void PgSession::abort_transaction() { end(); }

Reply PgSession::create(const Message &request) {
    const std::string table = request.get_table();
    const auto result =
        answer_of(request, [&](auto &target, StoreDeadline deadline, StoreCallback done) {
            // target is the open transaction or the store itself, as answer_of() chooses; both
            // offer the same calls.
            target.create(table, deadline, std::move(done));
        });
    if (!result) {
        return parked();
    }
    return result->status == StoreStatus::ok ? ok() : refusal(*result, request);
}

Reply PgSession::get(const Message &request) {
    if (stack_is_full()) {
        return failed("stack is full");
    }
    const std::string table = request.get_table();
    const std::string key = request.get_key();
    const auto result =
        answer_of(request, [&](auto &target, StoreDeadline deadline, StoreCallback done) {
            target.get(table, key, deadline, std::move(done));
        });
    if (!result) {
        return parked();
    }
    return result->status == StoreStatus::ok ? push(result->value) : refusal(*result, request);
}

Reply PgSession::set(const Message &request) {
    const std::string value = top_value();
    const std::string table = request.get_table();
    const std::string key = request.get_key();
    const auto result =
        answer_of(request, [&](auto &target, StoreDeadline deadline, StoreCallback done) {
            target.set(table, key, value, deadline, std::move(done));
        });
    if (!result) {
        return parked();
    }
    // The value leaves the stack only once the store has it, so a refused set can be tried again.
    return result->status == StoreStatus::ok ? pop() : refusal(*result, request);
}

Reply PgSession::commit() {
    if (!in_transaction()) {
        return failed("not in a transaction");
    }
    if (!m_transaction) {  // no table was used: nothing to commit in PostgreSQL
        end();
        return ok();
    }
    const std::optional<StoreResult> result = take_store_result();
    if (!result) {
        // Unlike the table operations, a commit is given no deadline. m_transaction stays set
        // while parked, which brings the second pass back to this point.
        m_transaction->commit(await_store(Message(MessageType::COMMIT, {})));
        return parked();
    }
    // Comes before the status is looked at: a failed commit ends the transaction too.
    end();
    return result->status == StoreStatus::ok ? ok() : failed(result->error);
}

template <class Call>
std::optional<StoreResult> PgSession::answer_of(const Message &request, Call call) {
    std::optional<StoreResult> result = take_store_result();
    if (result) {
        // Only a success counts as holding a table: a first get that finds no key gives its table
        // back. Once set, the flag stays until end().
        m_holds_tables = m_holds_tables || (in_transaction() && result->status == StoreStatus::ok);
        return result;
    }
    // A point in time, not a duration, so delay before the statement counts: of 5000 ms, 2000
    // spent on the way leave a lock timeout of 3000.
    const StoreDeadline deadline = std::chrono::steady_clock::now() + m_wait_limit;
    StoreCallback done = await_store(request);
    if (in_transaction()) {
        call(transaction(), deadline, std::move(done));
    } else {
        call(m_store, deadline, std::move(done));
    }
    return std::nullopt;
}

Reply PgSession::refusal(const StoreResult &result, const Message &request) {
    // The store has already rolled back, so the session's side must end too. Other refusals, such
    // as a missing key, leave the transaction open.
    if (result.rolled_back) {
        end();
    }
    switch (result.status) {
        case StoreStatus::no_table:
            return failed("no such table " + request.get_table());
        case StoreStatus::table_exists:
            return failed("table exists");
        case StoreStatus::no_key:
            return failed("Key " + request.get_key() + " does not exist");
        case StoreStatus::ok:
        case StoreStatus::failed:
            break;
    }
    return failed(result.error);
}

// Begins the store's transaction on first use and returns the same one until end() resets it.
PgTransaction &PgSession::transaction() {
    if (!m_transaction) {
        m_transaction = m_store.begin();
    }
    return *m_transaction;
}

void PgSession::end() {
    m_transaction.reset();  // rolls back what is still open, without waiting
    m_holds_tables = false;
    end_transaction();
}

PgSessions::PgSessions(PgStore &store, std::chrono::milliseconds wait_limit)
    : m_store(store), m_wait_limit(wait_limit) {}

std::unique_ptr<ProtocolSession> PgSessions::open(Waker &waker) {
    return std::make_unique<PgSession>(m_store, m_wait_limit, waker);
}
