#include "session.h"

#include <cassert>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace {

const char *const OK_LINE = "OK\n";

// The text as a reply may carry it: at most MAX_REPLY_TEXT bytes, with every
// double quote and control byte replaced so the line cannot be cut or
// misread, whatever the client sent.
std::string reply_text(const std::string &text) {
    std::string safe = text.substr(0, MAX_REPLY_TEXT);
    for (char &c : safe) {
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

Reply ok() { return {OK_LINE, false}; }

Reply failed(const std::string &text) {
    return encoded(Message(MessageType::FAILED, {reply_text(text)}), false);
}

Reply error(const std::string &text, bool close_after) {
    return encoded(Message(MessageType::ERROR, {reply_text(text)}), close_after);
}

// Every value on the stack came from a PUSH line at least as long as this
// reply, or from arithmetic, so its DATA line always fits.
Reply data(const std::string &value) { return encoded(Message(MessageType::DATA, {value}), false); }

// Whole text as a signed 64-bit decimal: optional sign, digits, nothing else.
bool parse_int64(const std::string &text, int64_t &number) {
    const char *first = text.data();
    const char *last = first + text.size();
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first < '0' || *first > '9') {
            return false;
        }
    }
    auto [end, status] = std::from_chars(first, last, number);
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
            overflow = left == std::numeric_limits<int64_t>::min() && right == -1;
            if (!overflow) {
                result = left / right;
            }
            break;
    }
    return overflow ? "integer overflow" : nullptr;
}

Reply parked() { return {std::string(), false, true}; }

}  // namespace

Session::Session(TableRegistry &tables, Waker &waker) : m_tables(tables), m_holder(waker) {}

Session::~Session() { abort_transaction(); }

Reply Session::handle(const std::string &request) {
    assert(!is_parked());
    Message message;
    try {
        MessageSerialization::decode(request, message);
    } catch (const InvalidMessage &e) {
        abort_transaction();
        return error(e.what(), true);
    }
    return run(message);
}

Reply Session::resume() {
    assert(is_parked());
    const Message request = m_parked;
    return run(request);
}

Reply Session::run(const Message &request) {
    try {
        Reply reply = dispatch(request);
        if (reply.close_after) {
            abort_transaction();
        }
        return reply;
    } catch (const OperationException &e) {
        return failed(e.what());
    }
}

Reply Session::dispatch(const Message &request) {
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
            return get(request);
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
            return commit();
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

Reply Session::login() {
    if (m_logged_in) {
        return failed("already logged in");
    }
    m_logged_in = true;
    return ok();
}

Reply Session::create(const Message &request) {
    Taken taken = take(request, TableRegistry::Mode::create_new);
    if (!taken.entry) {
        return taken.refusal;
    }
    give_back(taken, true);
    return ok();
}

Reply Session::push(const std::string &value) {
    if (m_depth >= MAX_STACK_DEPTH) {
        return failed("stack is full");
    }
    m_stack.push(value);
    ++m_depth;
    return ok();
}

Reply Session::pop() {
    m_stack.pop();
    --m_depth;
    return ok();
}

Reply Session::top() { return data(m_stack.top()); }

Reply Session::get(const Message &request) {
    if (m_depth >= MAX_STACK_DEPTH) {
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
    const std::string value = m_stack.top();
    const std::string key = request.get_key();
    bool stored = false;
    const auto write = [&](StoredTable &table) {
        stored =
            m_in_transaction ? table.set_tentative(key, value) : table.set_committed(key, value);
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

Reply Session::arithmetic(MessageType operation) {
    if (m_depth < 2) {
        return failed("need two values on the stack");
    }
    const std::string right_text = m_stack.top();
    m_stack.pop();
    const std::string left_text = m_stack.top();
    int64_t left = 0;
    int64_t right = 0;
    int64_t result = 0;
    const char *refusal = "not an integer";
    if (parse_int64(left_text, left) && parse_int64(right_text, right)) {
        refusal = compute(operation, left, right, result);
    }
    if (refusal != nullptr) {
        m_stack.push(right_text);
        return failed(refusal);
    }
    m_stack.pop();
    m_stack.push(std::to_string(result));
    --m_depth;
    return ok();
}

Reply Session::begin() {
    if (m_in_transaction) {
        return failed("already in a transaction");
    }
    m_in_transaction = true;
    return ok();
}

Reply Session::commit() {
    if (!m_in_transaction) {
        return failed("not in a transaction");
    }
    for (const Held &held : m_held) {
        held.entry->data().commit();
        m_tables.release(m_holder, *held.entry);
    }
    m_held.clear();
    m_in_transaction = false;
    return ok();
}

void Session::abort_transaction() {
    if (m_parked_on) {
        m_tables.stop_waiting(m_holder, *m_parked_on);
        m_parked_on.reset();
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
    m_in_transaction = false;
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
            if (m_in_transaction && access.newly_owned) {
                m_held.push_back({access.entry, access.created});
            }
            break;
        case TableRegistry::Outcome::waiting:
            m_parked = request;
            m_parked_on = access.entry;
            taken.refusal = parked();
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
    if (m_in_transaction || is_parked()) {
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
    if (m_in_transaction && (used || !taken.newly_owned)) {
        return;  // the transaction keeps it until COMMIT or rollback
    }
    if (m_in_transaction) {
        m_held.pop_back();  // taken by this request, so the last one held
    }
    if (taken.created && !used) {
        m_tables.remove(m_holder, *taken.entry);
    } else {
        m_tables.release(m_holder, *taken.entry);
    }
}
