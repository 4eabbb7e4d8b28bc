// Session: the server's side of one client connection, as pure logic.
//
// A session turns request lines into reply lines. It owns the client's operand
// stack and transaction state and works on the tables of a shared
// TableRegistry; it knows nothing of sockets, time or threads, so a test or a
// fuzzer can drive it with any bytes at all. The network layer frames requests
// exactly as a fuzzer should: one request is what rio_readlineb returns with
// REQUEST_READ_LIMIT + 1 bytes of room, i.e. up to and including the first
// newline, or REQUEST_READ_LIMIT bytes when no newline comes that soon (too
// long by one byte, so that the codec names the fault), or whatever came
// before the end of the stream.
//
// Threads: all calls on one session must come from one thread, because a
// transaction keeps table locks between requests and a Table's lock must be
// released by the thread that took it. Different sessions may run on
// different threads at once.
//
// Rules: LOGIN comes first; any other request before it is answered ERROR.
// A failed operation is answered FAILED, changes nothing and keeps the
// session; a line that does not decode is answered ERROR and ends it, and so
// does BYE, answered OK. Ending a session rolls back its transaction. Reply
// texts never hold a double quote, a control byte or more than
// MAX_REPLY_TEXT bytes, whatever the client sent. Outside a transaction GET
// and SET lock the table, waiting for it, and commit and unlock before they
// reply. Inside one each table is taken with try_lock when the transaction
// first touches it and kept until COMMIT; a busy table rolls the whole
// transaction back.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "message.h"
#include "message_serialization.h"
#include "table_registry.h"
#include "value_stack.h"

// Longest request the network layer hands to a session.
constexpr std::size_t REQUEST_READ_LIMIT = MessageSerialization::MAX_ENCODED_LENGTH + 1;
// Deepest operand stack a session keeps; a PUSH or GET beyond it fails, which
// bounds a connection's memory.
constexpr std::size_t MAX_STACK_DEPTH = 256;
// Longest text of a FAILED or ERROR reply.
constexpr std::size_t MAX_REPLY_TEXT = 100;

struct Reply {
    std::string line;  // one encoded reply line, newline included
    bool close_after;  // the connection ends once the line is sent
};

class Session {
  public:
    explicit Session(TableRegistry &tables);
    // Rolls back an open transaction.
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Handles one request (see the framing above) and returns its one reply.
    // Never throws but for memory exhaustion. A plain GET or SET may wait for
    // its table's lock while another session's transaction holds it.
    Reply handle(const std::string &request);

    // True while a BEGIN has not been ended by COMMIT or a rollback.
    bool in_transaction() const;

    // Rolls back the open transaction, if any, and releases its tables; for a
    // connection that ends without COMMIT.
    void abort_transaction();

  private:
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

    // Takes table for the transaction unless it already holds it. On a busy
    // table rolls the transaction back and returns false.
    bool hold_for_transaction(Table &table);

    TableRegistry &m_tables;
    ValueStack m_stack;
    std::size_t m_depth = 0;  // values on m_stack
    bool m_logged_in = false;
    bool m_in_transaction = false;
    std::vector<Table *> m_held;  // tables locked by the open transaction
};
