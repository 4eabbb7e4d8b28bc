// core/: the request and reply logic that every kind of session shares; uses lib/ alone.
//
// ProtocolSession: the server's side of one client connection, as pure logic.
//
// A session turns request lines into reply lines. It owns the client's operand
// stack and transaction state; where the tables live is its subclass's
// business (LocalSession: the server's own TableRegistry; PgSession: a shared
// PostgreSQL). It knows nothing of sockets, time or threads, so a test or a
// fuzzer can drive it with any bytes at all. The network layer frames
// requests as a fuzzer should: one request is a line up to and including its
// newline (a carriage return before the newline is the reader's to strip),
// or REQUEST_READ_LIMIT bytes when no newline comes that soon (too long by
// one byte, so that the codec names the fault), or whatever came before the
// end of the stream.
//
// A request that cannot be answered at once waits instead of blocking a
// thread: the reply says parked, the session's Waker is called once it may go
// on, and resume() then gives the reply. That is a request whose table
// another session owns, or one handed to a store (a disk write before a
// change is acknowledged, a database's answer): the store's callback fills
// the session's result slot, from any thread, and wakes it. No new request
// may be handled while one is parked.
//
// Threads: the calls on one session must not overlap; they may come from any
// thread. Different sessions may run on different threads at once. A store
// callback may outlive its session: it then does nothing.
//
// Rules: LOGIN comes first; any other request before it is answered ERROR and
// the session goes on, as does a reply sent as a request. A line that does
// not decode is answered ERROR and ends the session, since the stream can no
// longer be trusted; so does BYE, answered OK. A failed operation is answered
// FAILED, changes nothing and keeps the session. Ending a session rolls back
// its transaction. Reply texts never hold a double quote, a control byte or
// more than MAX_REPLY_TEXT bytes, whatever the client sent.
//
// Stored values: a store may hold a value that no DATA line can carry (a
// file edited by hand, a database that other programs write). A GET that
// finds one is answered FAILED "stored value cannot be sent" and leaves the
// stack as it was, so the stack only ever holds values that TOP can send;
// inside a transaction it keeps the table it read, as any read does.
//
// Read-ahead: a plain SET handed to a store (see pipeline_set) does not
// stop the session. It leaves the stack as if the SET were kept, and the
// session goes on with the requests behind it that cannot tell whether it
// will be: a PUSH, and a TOP, POP or plain SET of values pushed since the
// last such SET. Their replies wait in the session behind the SET's answer,
// so replies leave in request order. A SET the store refuses puts its value
// back where it was, under the values pushed since, so the stack is then
// what it would be had each request waited. Any other request, or one whose
// answer the unanswered SETs' outcome could change (a bound of the stack or
// of the tables' memory, a table not free), is deferred: handle() does not
// take it, and the session is parked until every SET in flight is answered.
// At most MAX_SETS_IN_FLIGHT SETs and MAX_HELD_REPLY_BYTES of replies wait so.
// A SET whose outcome the store cannot tell ends the session with no reply
// to it or to anything behind it.
//
// Faults: an exception that a request raises other than the operations' own
// refusals (OperationException, answered FAILED) is a fault of the server,
// after which neither the session's state nor the request's effect is known:
// a change it made may exist, so FAILED would be a false answer. It is
// answered ERROR "internal error" and ends the session, which withdraws the
// request and rolls back the transaction. So nothing a store returns or a
// client sends unwinds out of a session into the thread that serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message.h"
#include "message_serialization.h"
#include "store_result.h"
#include "value_stack.h"
#include "waker.h"

// Longest request the network layer hands to a session.
constexpr std::size_t REQUEST_READ_LIMIT = MessageSerialization::MAX_ENCODED_LENGTH + 1;
// Deepest operand stack a session keeps; a PUSH or GET beyond it fails
// "stack is full".
constexpr std::size_t MAX_STACK_DEPTH = 256;
// What a session's stacked values may cost in all (see STACK_VALUE_OVERHEAD);
// a PUSH or GET beyond it fails "out of memory" (inside a transaction such a
// GET found its value, and keeps the table it read). With the depth bound it
// bounds a connection's stack: at most this for the values' heap blocks and
// MAX_STACK_DEPTH string objects in the stack's array. 64 KiB holds 62 of the
// longest values a request can carry, or the full depth of short ones.
constexpr std::size_t MAX_STACK_BYTES = 64 * 1024;
// Charged for each stacked value besides its bytes: a heap block holds its
// bytes, a terminating NUL and the allocator's header and rounding (glibc:
// 8 bytes and a multiple of 16, so at most 24 bytes more than the value).
constexpr std::size_t STACK_VALUE_OVERHEAD = 32;
// Longest text of a FAILED or ERROR reply.
constexpr std::size_t MAX_REPLY_TEXT = 100;
// Most plain SETs of one session handed to a store and not yet answered.
constexpr std::size_t MAX_SETS_IN_FLIGHT = 64;
// Most bytes of replies a session holds behind unanswered SETs; past it, the
// next request is deferred.
constexpr std::size_t MAX_HELD_REPLY_BYTES = 16 * 1024;

struct Reply {
    // Encoded reply lines, newlines included: one for a request, any number
    // from resume(); empty when parked, deferred or held behind a SET.
    std::string line;
    bool close_after = false;  // the connection ends once the lines are sent
    bool parked = false;       // no reply yet: call resume() once the Waker fires
    // The request was not taken: hand it again once the session is no longer
    // parked (see Read-ahead). The session is parked then.
    bool deferred = false;
};

class ProtocolSession {
  public:
    // waker must outlive the session.
    explicit ProtocolSession(Waker &waker);
    // Detaches the result slot, so that a late store callback wakes nobody.
    // A subclass's destructor rolls its transaction back. The owner keeps a
    // session that awaits a store until it has resumed the answer: ended
    // sooner, it would undo in memory what the store keeps.
    virtual ~ProtocolSession();
    ProtocolSession(const ProtocolSession &) = delete;
    ProtocolSession &operator=(const ProtocolSession &) = delete;

    // Handles one request (see the framing above) and returns its one reply,
    // or a parked one, or none yet behind a SET in flight, or deferred (see
    // Read-ahead). Never throws but when memory runs out even for the reply
    // to a fault (see Faults above). Precondition: not is_parked().
    Reply handle(const std::string &request);

    // Goes on with the parked request and returns its reply, or parked again;
    // with SETs in flight, returns the replies that their answers so far
    // release, in order. Throws as handle() does. Precondition: is_parked()
    // or sets_in_flight(), and the Waker fired since.
    Reply resume();

    // True while a request waits for its table or for a store's answer, or
    // while a deferred request waits for the SETs in flight.
    bool is_parked() const { return m_is_parked || m_deferring; }

    // True while plain SETs handed to a store await their answers.
    bool sets_in_flight() const { return !m_in_flight.empty(); }

    // True while a request waits for a store's answer. Such a request cannot
    // be withdrawn: the store acts on it whatever becomes of the session.
    bool awaits_store() const { return m_awaiting_store || sets_in_flight(); }
    // True while that answer comes within one commit of the store's (a file
    // store's group), not after a wait of any length, and while the SETs in
    // flight have had no answer yet: the replies before may wait for the
    // first answer, to leave together.
    bool awaits_prompt_store() const {
        return (m_awaiting_store && m_prompt_store) || (sets_in_flight() && !m_answered_some);
    }

    // True while a BEGIN has not been ended by COMMIT or a rollback.
    bool in_transaction() const { return m_in_transaction; }

    // True while the transaction owns at least one table.
    virtual bool holds_tables() const = 0;

    // What the operand stack's values are charged (see MAX_STACK_BYTES).
    std::size_t stack_bytes() const { return m_stack_bytes; }

    // Rolls back the open transaction, if any, and releases its tables;
    // withdraws a parked request, whose reply never comes. For a connection
    // that ends, or a transaction that ran out of time.
    virtual void abort_transaction() = 0;

  protected:
    static Reply ok();
    static Reply failed(const std::string &text);
    static Reply parked() { return {std::string(), false, true}; }

    // The table operations, run by dispatch after LOGIN. A resumed request
    // runs its operation again, which finds what it waited for.
    virtual Reply create(const Message &request) = 0;
    // Pushes the value found. Runs only while the stack has room for one more.
    virtual Reply get(const Message &request) = 0;
    virtual Reply set(const Message &request) = 0;  // stores, then pops, the top value
    // Runs only inside a transaction.
    virtual Reply commit() = 0;

    // Stack operations for the subclasses' get and set.
    // Pushes value; FAILED "stack is full" or "out of memory" past a bound.
    Reply push(const std::string &value);
    // Pushes a value that a store returned, or answers FAILED "stored value
    // cannot be sent" when no DATA line can carry it (see Stored values).
    Reply push_stored(const std::string &value);
    // Removes the top value; throws OperationException "stack is empty".
    Reply pop();
    // The top value; throws OperationException "stack is empty".
    std::string top_value() { return m_stack.top(); }

    // Marks the request parked until resume() (the subclass keeps what it
    // waits for); the reply to return for it.
    Reply park(const Message &request);
    // Parks the request for a store's answer and returns the callback that
    // delivers it; the store calls it once, from any thread. The reply to
    // return for the request is parked(). On resume, the request's operation
    // runs again and takes the answer with take_store_result(). A parked
    // request that awaits a store can be withdrawn only by the store's answer.
    // prompt: the answer comes within one commit of the store's (see
    // awaits_prompt_store()).
    StoreCallback await_store(const Message &request, bool prompt = false);
    // Hands on the plain SET request of the top value without waiting for
    // the store's answer (see Read-ahead): the value leaves the stack now,
    // and comes back to its place if the store refuses the change. Returns
    // the callback that delivers the answer, which the store calls once from
    // any thread; the reply to return for the request is held().
    // Precondition: the stack holds a value above those of the SETs in flight.
    StoreCallback pipeline_set(const Message &request);
    // The reply of a request whose answer waits behind a SET in flight.
    static Reply held() { return {}; }
    // While SETs are in flight: defers the request under way, whose answer
    // their outcome could change. The subclass has changed nothing for it.
    Reply defer();
    // True while a SET is in flight, so that the request under way is read
    // ahead and must not park or change what it cannot undo.
    bool reading_ahead() const { return sets_in_flight(); }
    // The answer the store gave, once; empty when none came since.
    std::optional<StoreResult> take_store_result();
    // The reply to request for a store's answer that is not ok: FAILED "no
    // such table T", "table exists" or "Key K does not exist" for those
    // statuses, FAILED with the store's text when it failed, and none at all
    // when the outcome is unknown, which ends the session. An answer that
    // rolled the transaction back ends it here first.
    Reply refusal(const StoreResult &answer, const Message &request);
    // Withdraws a parked request that does not await a store.
    void unpark();
    // Marks the transaction over, once the subclass has let go of its tables.
    void end_transaction() { m_in_transaction = false; }

  private:
    struct ResultSlot;

    // Runs answer() and turns any exception that leaves it into fault().
    template <class Answer>
    Reply guarded(Answer answer);
    // The reply to a fault: withdraws the request, rolls back the transaction
    // and ends the session (see Faults above).
    Reply fault();
    Reply decode_and_run(const std::string &request);
    Reply run(const Message &request);
    Reply dispatch(const Message &request);
    // handle() while SETs are in flight (see Read-ahead).
    Reply read_ahead(const std::string &request);
    // True when message may be handled now, behind the SETs in flight.
    bool may_read_ahead(const Message &message) const;
    // The replies the answers in so far release; closes on an unknown one.
    Reply drain();
    // The stack's depth below which the SETs in flight leave values unknown.
    std::size_t floor() const;
    // Puts a refused SET's value back at index, counted from the bottom.
    void stack_insert(std::size_t index, const std::string &value, std::uint32_t charge);
    Reply login();
    Reply top();
    Reply arithmetic(MessageType operation);
    Reply begin();
    // The values of SETs in flight count, as they may come back.
    bool stack_is_full() const { return m_charges.size() + m_in_flight.size() >= MAX_STACK_DEPTH; }
    // True when value fits in what MAX_STACK_BYTES leaves.
    bool stack_has_room(const std::string &value) const;
    // Push and pop on m_stack that keep its charges.
    void stack_push(const std::string &value);
    void stack_pop();

    ValueStack m_stack;
    std::vector<std::uint32_t> m_charges;  // each value's charge, bottom first
    std::size_t m_stack_bytes = 0;         // the sum of m_charges and of those in flight
    bool m_logged_in = false;
    bool m_in_transaction = false;
    bool m_is_parked = false;
    bool m_awaiting_store = false;
    // Whether the answer awaited now, if any, is a prompt store's.
    bool m_prompt_store = false;
    Message m_parked;  // the request that waits
    std::shared_ptr<ResultSlot> m_slot;

    // A plain SET handed to the store, not yet answered.
    struct InFlight {
        std::uint64_t id;  // its answer's key in the result slot
        Message request;
        std::string value;     // what goes back on the stack if it is refused
        std::uint32_t charge;  // its value's charge, kept until the answer
        std::size_t index;     // where the value stood, from the bottom
        std::string after;     // the replies of the requests read ahead behind it
    };
    std::deque<InFlight> m_in_flight;  // oldest first
    std::uint64_t m_next_id = 0;
    std::size_t m_held_bytes = 0;  // the sum of the after strings
    bool m_deferring = false;      // a request waits for m_in_flight to empty
    // A SET in flight since m_in_flight was last empty has had its answer.
    bool m_answered_some = false;
    bool m_close_when_drained = false;  // a fault behind the SETs ends the session
};

// Makes the session of each new connection of a server.
class SessionFactory {
  public:
    virtual ~SessionFactory() = default;
    // A new session, not yet logged in; waker must outlive it.
    virtual std::unique_ptr<ProtocolSession> open(Waker &waker) = 0;
};
