// Session: the server's side of one client connection, as pure logic.
//
// A session turns request lines into reply lines. It owns the client's operand
// stack and transaction state and works on the tables of a shared
// TableRegistry; it knows nothing of sockets, time or threads, so a test or a
// fuzzer can drive it with any bytes at all. The network layer frames requests
// as a fuzzer should: one request is a line up to and including its newline
// (a carriage return before the newline is the reader's to strip), or
// REQUEST_READ_LIMIT bytes when no newline comes that soon (too long by one
// byte, so that the codec names the fault), or whatever came before the end
// of the stream.
//
// A request that cannot be answered at once waits instead of blocking a
// thread: the reply says parked, the session's Waker is called once it may go
// on, and resume() then gives the reply. Today that is a request whose table
// another session owns; anything slow that a request has to wait for (a disk
// write before a COMMIT is acknowledged, a store's answer) parks the same
// way. No new request may be handled while one is parked.
//
// Threads: the calls on one session must not overlap; they may come from any
// thread. Different sessions may run on different threads at once.
//
// Rules: LOGIN comes first; any other request before it is answered ERROR and
// the session goes on, as does a reply sent as a request. A line that does
// not decode is answered ERROR and ends the session, since the stream can no
// longer be trusted; so does BYE, answered OK. A failed operation is answered
// FAILED, changes nothing and keeps the session. Ending a session rolls back
// its transaction. Reply texts never hold a double quote, a control byte or
// more than MAX_REPLY_TEXT bytes, whatever the client sent. A transaction owns
// each table from its first successful use of it until COMMIT or rollback; a
// plain GET or SET owns its table for the request alone. A wait that would
// close a cycle rolls the waiting transaction back, and a rollback removes the
// tables that the transaction created.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "message.h"
#include "message_serialization.h"
#include "table_registry.h"
#include "value_stack.h"
#include "waker.h"

// Longest request the network layer hands to a session.
constexpr std::size_t REQUEST_READ_LIMIT = MessageSerialization::MAX_ENCODED_LENGTH + 1;
// Deepest operand stack a session keeps; a PUSH or GET beyond it fails, which
// bounds a connection's memory.
constexpr std::size_t MAX_STACK_DEPTH = 256;
// Longest text of a FAILED or ERROR reply.
constexpr std::size_t MAX_REPLY_TEXT = 100;

struct Reply {
    std::string line;          // one encoded reply line, newline included; empty when parked
    bool close_after = false;  // the connection ends once the line is sent
    bool parked = false;       // no reply yet: call resume() once the Waker fires
};

class Session {
  public:
    // waker must outlive the session.
    Session(TableRegistry &tables, Waker &waker);
    // Rolls back an open transaction and withdraws a parked request.
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Handles one request (see the framing above) and returns its one reply,
    // or a parked one. Never throws but for memory exhaustion. Precondition:
    // no request is parked.
    Reply handle(const std::string &request);

    // Goes on with the parked request and returns its reply, or parked again.
    // Precondition: a request is parked and the Waker fired since it parked.
    Reply resume();

    // True while a request waits for its table.
    bool is_parked() const { return m_parked_on != nullptr; }

    // True while a BEGIN has not been ended by COMMIT or a rollback.
    bool in_transaction() const { return m_in_transaction; }

    // True while the transaction owns at least one table.
    bool holds_tables() const { return !m_held.empty(); }

    // Rolls back the open transaction, if any, releases its tables and removes
    // those it created; withdraws a parked request, whose reply never comes.
    // For a connection that ends, or a transaction that ran out of time.
    void abort_transaction();

  private:
    struct Held {
        std::shared_ptr<TableEntry> entry;
        bool created;
    };
    // A table taken for one request: entry is null when the request cannot go
    // on, and then refusal is its reply (FAILED, or parked).
    struct Taken {
        std::shared_ptr<TableEntry> entry;
        bool newly_owned = false;
        bool created = false;
        Reply refusal;
    };

    Reply run(const Message &request);
    Reply dispatch(const Message &request);
    Reply login();
    Reply create(const Message &request);
    Reply push(const std::string &value);
    Reply pop();
    Reply top();
    Reply get(const Message &request);
    Reply set(const Message &request);
    Reply arithmetic(MessageType operation);
    Reply begin();
    Reply commit();

    // Takes the table for the request (see TableRegistry::acquire), parking
    // it when the table is busy. A transaction keeps what it takes.
    Taken take(const Message &request, TableRegistry::Mode mode);
    // For a plain request on an existing table that nobody owns or waits for:
    // runs use on its data at once and returns true; else returns false.
    template <class Use>
    bool run_plain_if_free(const Message &request, Use use);
    // Ends a request's use of its table: a plain request always gives it up,
    // a transaction only what this request took and could not use.
    void give_back(const Taken &taken, bool used);

    TableRegistry &m_tables;
    LockHolder m_holder;
    ValueStack m_stack;
    std::size_t m_depth = 0;  // values on m_stack
    bool m_logged_in = false;
    bool m_in_transaction = false;
    std::vector<Held> m_held;  // tables owned by the open transaction
    Message m_parked;          // the request waiting for its table
    std::shared_ptr<TableEntry> m_parked_on;
    // The table the last plain request ran on at once, kept so that the next
    // one on it skips the registry's lookup and its mutex. Such a table is
    // never removed: only its creating transaction removes a table, and that
    // owns it from its creation on.
    std::shared_ptr<TableEntry> m_recent;
};
