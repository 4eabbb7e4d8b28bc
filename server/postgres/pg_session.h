// PgSession: a ProtocolSession on tables kept in PostgreSQL (PgStore), so
// that any number of servers serve the same tables.
//
// Every table operation is handed to the store and the request parks until
// its answer comes, so a worker never waits for PostgreSQL. A plain GET, SET
// or CREATE is a store operation of its own; inside a transaction they go to
// a PgTransaction, begun at the first table operation after BEGIN, which
// PostgreSQL's advisory locks keep owning its tables until COMMIT or rollback.
// Each store call may wait for a pool connection and for its table until the
// server's hold limit has passed, and then fails; a transaction's request
// whose wait for a table ran out then ends its session without a reply, as
// the server's own timers end a transaction that waits past its limits. The
// store's other answers get the replies that the server's own tables
// (LocalSession) give for the same situations, through
// ProtocolSession::refusal.
//
// Threads: as ProtocolSession.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "message.h"
#include "pg_store.h"
#include "protocol_session.h"
#include "waker.h"

class PgSession final : public ProtocolSession {
  public:
    // store and waker must outlive the session; wait_limit bounds each store
    // call's wait for a connection and for a table.
    PgSession(PgStore &store, std::chrono::milliseconds wait_limit, Waker &waker);
    // Rolls back an open transaction without waiting for PostgreSQL.
    ~PgSession() override;
    PgSession(const PgSession &) = delete;
    PgSession &operator=(const PgSession &) = delete;

    // True once the transaction has used a table successfully: PostgreSQL
    // then holds that table's lock for it.
    bool holds_tables() const override { return m_holds_tables; }

    // Drops the open transaction, if any, which PostgreSQL rolls back.
    // Precondition: no request awaits the store.
    void abort_transaction() override;

  private:
    Reply create(const Message &request) override;
    Reply get(const Message &request) override;
    Reply set(const Message &request) override;
    Reply commit() override;

    // The reply to a table operation: once the store's answer has come,
    // on_ok(answer) for an ok one and its refusal() for another; before
    // that, hands the request to start (called with the store or the
    // transaction, a deadline and the callback) and parks it.
    template <class Start, class OnOk>
    Reply reply_to(const Message &request, Start start, OnOk on_ok);
    // The transaction after BEGIN, begun at its first table operation.
    PgTransaction &transaction();
    void end();

    PgStore &m_store;
    const std::chrono::milliseconds m_wait_limit;
    std::unique_ptr<PgTransaction> m_transaction;
    bool m_holds_tables = false;
};

// Opens PgSessions on one store.
class PgSessions final : public SessionFactory {
  public:
    // store must outlive the factory and its sessions.
    PgSessions(PgStore &store, std::chrono::milliseconds wait_limit);
    std::unique_ptr<ProtocolSession> open(Waker &waker) override;

  private:
    PgStore &m_store;
    const std::chrono::milliseconds m_wait_limit;
};
