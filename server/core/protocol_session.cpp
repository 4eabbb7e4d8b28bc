/*
 * Turns one request line into one reply against the session's operand stack and transaction flag.
 * handle() decodes and runs a fresh request, and resume() runs a parked one again from its saved
 * copy. Both go through guarded(), run() and dispatch(), so refusals become FAILED and other
 * exceptions end the session. While SETs are in flight, handle() goes to read_ahead() and resume()
 * to drain() instead. Store answers cross threads only through the mutex-guarded result slot,
 * which the callbacks co-own.
 */
#include "protocol_session.h"

#include <cassert>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "mutex.h"
#include "result_slot.h"

namespace {

const char *const OK_LINE = "OK\n";
const char *const FAULT_LINE = "ERROR \"internal error\"\n";

// The text as a reply may carry it: at most MAX_REPLY_TEXT bytes, with every
// double quote and control byte replaced so the line cannot be cut or
// misread, whatever the client sent.
std::string reply_text(const std::string &text) {
    // Cut before replacing: each replacement is one byte for one byte, so the length bound still
    // holds afterwards.
    std::string safe = text.substr(0, MAX_REPLY_TEXT);
    for (char &c : safe) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes;
        // as unsigned they are kept.
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    return safe;
}

Reply encoded(const Message &message, bool close_after) {
    Reply reply{std::string(), close_after};
    MessageSerialization::encode(message, reply.line);
    return reply;
}

Reply error(const std::string &text, bool close_after) {
    return encoded(Message(MessageType::ERROR, {reply_text(text)}), close_after);
}

// Every value on the stack came from a PUSH line at least as long as this
// reply, from arithmetic, or from a store through push_stored, so its DATA
// line can always be written.
Reply data(const std::string &value) { return encoded(Message(MessageType::DATA, {value}), false); }

// Whole text as a signed 64-bit decimal: optional sign, digits, nothing else.
bool parse_int64(const std::string &text, int64_t &number) {
    const char *first = text.data();
    const char *last = first + text.size();
    // from_chars takes a minus sign but no plus, so the plus is skipped here. A digit must follow
    // it: "+7" gives 7, while "+-7" and "+" are refused.
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first < '0' || *first > '9') {
            return false;
        }
    }
    auto [end, status] = std::from_chars(first, last, number);
    // Both tests are needed: "12a" converts but stops before the end, and a number beyond 64 bits
    // reaches the end with an error status. Empty text fails on the status.
    return status == std::errc() && end == last;
}

// left OPERATION right into result; the refusal text on failure, else nullptr.
const char *compute(MessageType operation, int64_t left, int64_t right, int64_t &result) {
    bool overflow = false;
    switch (operation) {
        case MessageType::ADD:
            overflow = __builtin_add_overflow(left, right, &result);
            break;
        case MessageType::SUB:
            overflow = __builtin_sub_overflow(left, right, &result);
            break;
        case MessageType::MUL:
            overflow = __builtin_mul_overflow(left, right, &result);
            break;
        default:  // DIV, truncating toward zero
            if (right == 0) {
                return "division by zero";
            }
            // The one quotient that does not fit: -2^63 / -1 is 2^63, one past the maximum, and
            // dividing would be undefined behaviour. Otherwise -7 / 2 gives -3.
            overflow = left == std::numeric_limits<int64_t>::min() && right == -1;
            if (!overflow) {
                result = left / right;
            }
            break;
    }
    return overflow ? "integer overflow" : nullptr;
}

// A stacked value's charge; it fits, as a value past MAX_STACK_BYTES is never stacked.
static_assert(MAX_STACK_BYTES <= std::numeric_limits<std::uint32_t>::max());
std::uint32_t charge_of(const std::string &value) {
    return static_cast<std::uint32_t>(value.size() + STACK_VALUE_OVERHEAD);
}

}  // namespace

ProtocolSession::ProtocolSession(Waker &waker) : m_slot(std::make_shared<ResultSlot>(waker)) {}

// Taking the lock waits for a callback that is inside wake(), so the Waker is not used once this
// destructor has returned.
ProtocolSession::~ProtocolSession() {
    MutexLock guard(m_slot->mutex);
    m_slot->waker = nullptr;
}

Reply ProtocolSession::ok() { return {OK_LINE, false}; }

Reply ProtocolSession::failed(const std::string &text) {
    return encoded(Message(MessageType::FAILED, {reply_text(text)}), false);
}

Reply ProtocolSession::park(const Message &request) {
    m_parked = request;
    m_is_parked = true;
    return parked();
}

StoreCallback ProtocolSession::await_store(const Message &request, bool prompt) {
    park(request);
    m_awaiting_store = true;
    m_prompt_store = prompt;
    // The callback captures the slot, not the session, so it may run after the session is gone. It
    // wakes under the lock, which keeps the Waker attached during the call.
    return [slot = m_slot](StoreResult result) {
        MutexLock guard(slot->mutex);
        slot->result = std::move(result);
        if (slot->waker != nullptr) {
            slot->waker->wake();
        }
    };
}

std::optional<StoreResult> ProtocolSession::take_store_result() {
    MutexLock guard(m_slot->mutex);
    std::optional<StoreResult> result = std::move(m_slot->result);
    // A moved-from optional still holds a value, so without the reset a later call would take the
    // same answer twice.
    m_slot->result.reset();
    return result;
}

// The rollback comes before the reply is chosen, so it also happens for an answer whose outcome is
// unknown.
Reply ProtocolSession::refusal(const StoreResult &answer, const Message &request) {
    if (answer.rolled_back) {
        abort_transaction();
    }
    switch (answer.status) {
        case StoreStatus::no_table:
            return failed("no such table " + request.get_table());
        case StoreStatus::table_exists:
            return failed("table exists");
        case StoreStatus::no_key:
            return failed("Key " + request.get_key() + " does not exist");
        case StoreStatus::unknown:
            // Neither kept nor refused for certain: a reply would tell the
            // client one or the other.
            return {std::string(), true, false};
        case StoreStatus::ok:
        case StoreStatus::failed:
            break;
    }
    return failed(answer.error);
}

void ProtocolSession::unpark() {
    assert(!m_awaiting_store);
    m_is_parked = false;
}

Reply ProtocolSession::handle(const std::string &request) {
    assert(!is_parked());
    if (sets_in_flight()) {
        return guarded([&] { return read_ahead(request); });
    }
    return guarded([&] { return decode_and_run(request); });
}

// SETs in flight go first: the wait is then for their answers, and m_parked holds no request to
// run.
Reply ProtocolSession::resume() {
    if (sets_in_flight()) {
        return guarded([&] { return drain(); });
    }
    assert(is_parked());
    // Cleared before the run, because the operation may park again and set them anew.
    m_is_parked = false;
    m_awaiting_store = false;
    return guarded([&] {
        // A copy, since parking again assigns to m_parked while the operation still reads its
        // request.
        const Message request = m_parked;
        return run(request);
    });
}

template <class Answer>
Reply ProtocolSession::guarded(Answer answer) {
    try {
        return answer();
    } catch (const std::exception &) {
        // Outside the try, so an exception from fault() itself, such as running out of memory,
        // does leave handle() or resume().
        return fault();
    }
}

Reply ProtocolSession::fault() {
    // A store may still hold the callback of a request that awaited it: once
    // the session is gone, the callback wakes nobody.
    m_is_parked = false;
    m_awaiting_store = false;
    // Comes after the flags are cleared: a rollback that withdraws a parked request through
    // unpark() would trip its assertion while a store is awaited.
    abort_transaction();
    if (sets_in_flight()) {
        // Its line leaves after the answers to the SETs before it.
        m_in_flight.back().after += FAULT_LINE;
        // drain() turns this into close_after once the queue is empty. Until then m_deferring
        // keeps is_parked() true, so no further request is handled.
        m_close_when_drained = true;
        m_deferring = true;
        return held();
    }
    return {FAULT_LINE, true};
}

Reply ProtocolSession::decode_and_run(const std::string &request) {
    Message message;
    try {
        MessageSerialization::decode(request, message);
    } catch (const InvalidMessage &e) {
        // Rolled back here because run(), which does so for other closing replies, is never
        // reached.
        abort_transaction();
        return error(e.what(), true);
    }
    return run(message);
}

Reply ProtocolSession::run(const Message &request) {
    try {
        Reply reply = dispatch(request);
        // Covers BYE as well as a store answer whose outcome is unknown.
        if (reply.close_after) {
            abort_transaction();
        }
        return reply;
    } catch (const OperationException &e) {
        return failed(e.what());
    }
}

Reply ProtocolSession::dispatch(const Message &request) {
    MessageType type = request.get_message_type();
    if (!m_logged_in && type != MessageType::LOGIN) {
        return error("log in first", false);
    }
    switch (type) {
        case MessageType::LOGIN:
            return login();
        case MessageType::CREATE:
            return create(request);
        case MessageType::PUSH:
            return push(request.fetch_datum());
        case MessageType::POP:
            return pop();
        case MessageType::TOP:
            return top();
        case MessageType::GET:
            // Checked before get() starts, so a full stack neither takes a table nor asks a store.
            // A resumed GET passes here again.
            return stack_is_full() ? failed("stack is full") : get(request);
        case MessageType::SET:
            return set(request);
        case MessageType::ADD:
        case MessageType::SUB:
        case MessageType::MUL:
        case MessageType::DIV:
            return arithmetic(type);
        case MessageType::BEGIN:
            return begin();
        case MessageType::COMMIT:
            return in_transaction() ? commit() : failed("not in a transaction");
        case MessageType::BYE:
            return {OK_LINE, true};
        case MessageType::NONE:
        case MessageType::OK:
        case MessageType::FAILED:
        case MessageType::ERROR:
        case MessageType::DATA:
            break;
    }
    return error("not a request", false);
}

Reply ProtocolSession::login() {
    if (m_logged_in) {
        return failed("already logged in");
    }
    m_logged_in = true;
    return ok();
}

bool ProtocolSession::stack_has_room(const std::string &value) const {
    // Includes the charges of SETs in flight, whose values may come back. With 65500 bytes
    // charged, a 4-byte value just fits (65500 + 32 + 4 = 65536) and a 5-byte one does not.
    return m_stack_bytes + STACK_VALUE_OVERHEAD + value.size() <= MAX_STACK_BYTES;
}

void ProtocolSession::stack_push(const std::string &value) {
    // The charge goes in first and is taken out if the value cannot be stacked, so m_charges,
    // m_stack and the byte sum stay in step.
    m_charges.push_back(charge_of(value));
    try {
        m_stack.push(value);
    } catch (...) {
        m_charges.pop_back();
        throw;
    }
    m_stack_bytes += m_charges.back();
}

void ProtocolSession::stack_pop() {
    // Must come first: on an empty stack it throws, before back() and pop_back() touch an empty
    // m_charges.
    m_stack.pop();
    m_stack_bytes -= m_charges.back();
    m_charges.pop_back();
}

Reply ProtocolSession::push(const std::string &value) {
    if (stack_is_full()) {
        return failed("stack is full");
    }
    if (!stack_has_room(value)) {
        return failed("out of memory");
    }
    stack_push(value);
    return ok();
}

Reply ProtocolSession::push_stored(const std::string &value) {
    if (!MessageSerialization::can_send(Message(MessageType::DATA, {value}))) {
        return failed("stored value cannot be sent");
    }
    return push(value);
}

Reply ProtocolSession::pop() {
    stack_pop();
    return ok();
}

Reply ProtocolSession::top() { return data(m_stack.top()); }

Reply ProtocolSession::arithmetic(MessageType operation) {
    if (m_charges.size() < 2) {
        return failed("need two values on the stack");
    }
    // The top is the right operand: after PUSH 7 and PUSH 2, SUB gives 5. Only the right value is
    // popped before the checks, so a refusal restores the stack by pushing it back.
    const std::string right_text = m_stack.top();
    stack_pop();
    const std::string left_text = m_stack.top();
    int64_t left = 0;
    int64_t right = 0;
    int64_t result = 0;
    const char *refusal = "not an integer";
    if (parse_int64(left_text, left) && parse_int64(right_text, right)) {
        refusal = compute(operation, left, right, result);
    }
    if (refusal != nullptr) {
        stack_push(right_text);
        return failed(refusal);
    }
    stack_pop();
    stack_push(std::to_string(result));  // no longer than the two it replaces
    return ok();
}

Reply ProtocolSession::begin() {
    if (m_in_transaction) {
        return failed("already in a transaction");
    }
    // Only the flag changes here; taking tables is left to the subclass's operations.
    m_in_transaction = true;
    return ok();
}
