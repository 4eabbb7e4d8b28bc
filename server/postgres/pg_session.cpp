/*
 * Turns table requests into asynchronous store calls, with each request handled in two passes. The
 * first finds no store result, starts the call and returns parked(); the second takes the result
 * and makes the reply from it. Outside a transaction the call goes to the store itself, inside one
 * to a PgTransaction that is begun on first use and kept across requests until end() drops it.
 */
#include "pg_session.h"

#include <optional>
#include <utility>

PgSession::PgSession(PgStore &store, std::chrono::milliseconds wait_limit, Waker &waker)
    : ProtocolSession(waker), m_store(store), m_wait_limit(wait_limit) {}

PgSession::~PgSession() { end(); }

void PgSession::abort_transaction() { end(); }

Reply PgSession::create(const Message &request) {
    const std::string table = request.get_table();
    return reply_to(
        request,
        [&](auto &target, StoreDeadline deadline, StoreCallback done) {
            target.create(table, deadline, std::move(done));
        },
        [&](const StoreResult &) { return ok(); });
}

Reply PgSession::get(const Message &request) {
    const std::string table = request.get_table();
    const std::string key = request.get_key();
    return reply_to(
        request,
        [&](auto &target, StoreDeadline deadline, StoreCallback done) {
            target.get(table, key, deadline, std::move(done));
        },
        [&](const StoreResult &answer) { return push_stored(answer.value); });
}

Reply PgSession::set(const Message &request) {
    // Only read here, since this line runs in both passes; the value is popped once the store has
    // answered ok, so a refused SET does not pop it.
    const std::string value = top_value();
    const std::string table = request.get_table();
    const std::string key = request.get_key();
    return reply_to(
        request,
        [&](auto &target, StoreDeadline deadline, StoreCallback done) {
            target.set(table, key, value, deadline, std::move(done));
        },
        [&](const StoreResult &) { return pop(); });
}

Reply PgSession::commit() {
    if (!m_transaction) {  // no table was used: nothing to commit in PostgreSQL
        end();
        return ok();
    }
    const Message request(MessageType::COMMIT, {});
    const std::optional<StoreResult> result = take_store_result();
    if (!result) {
        // m_transaction stays set while the request is parked; otherwise the second pass would
        // take the early return above and answer ok without looking at the result.
        m_transaction->commit(std::chrono::steady_clock::now() + m_wait_limit,
                              await_store(request));
        return parked();
    }
    // The transaction is dropped whether the commit succeeded or not, so a refused COMMIT leaves
    // none open.
    end();
    return result->status == StoreStatus::ok ? ok() : refusal(*result, request);
}

// start takes its target as auto & because PgStore and PgTransaction are separate types offering
// the same calls. The deadline is set in the first pass alone, so the second does not extend it.
template <class Start, class OnOk>
Reply PgSession::reply_to(const Message &request, Start start, OnOk on_ok) {
    const std::optional<StoreResult> result = take_store_result();
    if (!result) {
        const StoreDeadline deadline = std::chrono::steady_clock::now() + m_wait_limit;
        StoreCallback done = await_store(request);
        if (in_transaction()) {
            start(transaction(), deadline, std::move(done));
        } else {
            start(m_store, deadline, std::move(done));
        }
        return parked();
    }
    if (result->status != StoreStatus::ok) {
        const Reply refused = refusal(*result, request);  // ends a rolled-back transaction
        // A transaction that waited for a table past the limit ends as the
        // server's own tables end it: rolled back, the connection closed
        // without a reply.
        if (result->rolled_back && result->error == wait_timeout_text(request.get_table(), true)) {
            return {std::string(), true, false};
        }
        return refused;
    }
    // Stays true once set, until end(): a GET that succeeds inside a transaction sets it, while a
    // plain GET leaves it false.
    m_holds_tables = m_holds_tables || in_transaction();
    return on_ok(*result);
}

PgTransaction &PgSession::transaction() {
    if (!m_transaction) {
        m_transaction = m_store.begin();
    }
    return *m_transaction;
}

// Also called with no transaction open, as by commit() when no table was used; the reset then does
// nothing.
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
