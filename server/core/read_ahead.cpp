// ProtocolSession's read-ahead behind plain SETs in flight (see Read-ahead
// in protocol_session.h).
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mutex.h"
#include "protocol_session.h"
#include "result_slot.h"

StoreCallback ProtocolSession::pipeline_set(const Message &request) {
    const std::uint64_t id = m_next_id++;
    m_in_flight.push_back(
        {id, request, m_stack.top(), m_charges.back(), m_charges.size() - 1, std::string()});
    if (m_in_flight.size() == 1) {
        m_answered_some = false;
        MutexLock guard(m_slot->mutex);
        m_slot->awaited = id;
    }
    // The charge stays in m_stack_bytes until the answer: a refused value
    // comes back, and the bounds hold whatever the outcome.
    m_stack.pop();
    m_charges.pop_back();
    return [slot = m_slot, id](StoreResult result) {
        MutexLock guard(slot->mutex);
        slot->answers.emplace(id, std::move(result));
        if (slot->awaited == id && slot->waker != nullptr) {
            slot->awaited = ResultSlot::NOTHING_AWAITED;
            slot->waker->wake();
        }
    };
}

Reply ProtocolSession::defer() {
    assert(sets_in_flight());
    m_deferring = true;
    Reply reply;
    reply.deferred = true;
    return reply;
}

std::size_t ProtocolSession::floor() const {
    return m_in_flight.empty() ? 0 : m_in_flight.back().index;
}

bool ProtocolSession::may_read_ahead(const Message &message) const {
    if (m_held_bytes >= MAX_HELD_REPLY_BYTES) {
        return false;
    }
    // Only values pushed since the last SET in flight are the same whatever
    // its answer; the bounds count every value in flight as if refused.
    const bool pushed_since = m_charges.size() > floor();
    switch (message.get_message_type()) {
        case MessageType::PUSH:
            return !stack_is_full() && stack_has_room(message.fetch_datum());
        case MessageType::TOP:
        case MessageType::POP:
            return pushed_since;
        case MessageType::SET:
            return pushed_since && m_in_flight.size() < MAX_SETS_IN_FLIGHT;
        default:
            return false;
    }
}

Reply ProtocolSession::read_ahead(const std::string &request) {
    Message message;
    try {
        MessageSerialization::decode(request, message);
    } catch (const InvalidMessage &) {
        return defer();  // its ERROR ends the session after the answers
    }
    if (!may_read_ahead(message)) {
        return defer();
    }
    const Reply reply = run(message);
    if (reply.deferred) {
        return reply;
    }
    assert(!reply.close_after && !reply.parked);
    m_in_flight.back().after += reply.line;
    m_held_bytes += reply.line.size();
    return held();
}

Reply ProtocolSession::drain() {
    Reply reply;
    while (!m_in_flight.empty()) {
        std::optional<StoreResult> answer;
        {
            MutexLock guard(m_slot->mutex);
            const std::uint64_t id = m_in_flight.front().id;
            const auto found = m_slot->answers.find(id);
            if (found == m_slot->answers.end()) {
                m_slot->awaited = id;
                break;
            }
            answer = std::move(found->second);
            m_slot->answers.erase(found);
        }
        // Out of the queue before anything that may throw, so that a fault
        // never leaves a SET whose answer is taken waiting for it.
        const InFlight set = std::move(m_in_flight.front());
        m_in_flight.pop_front();
        m_held_bytes -= set.after.size();
        m_answered_some = true;
        if (answer->status == StoreStatus::ok) {
            m_stack_bytes -= set.charge;
            reply.line += ok().line;
        } else {
            const Reply refused = refusal(*answer, set.request);
            if (refused.close_after) {
                // Unknown: nothing behind it is answered, and the session
                // ends. The changes behind it live on in the store, which
                // applies them without the session.
                m_in_flight.clear();
                {
                    MutexLock guard(m_slot->mutex);
                    m_slot->awaited = ResultSlot::NOTHING_AWAITED;
                }
                m_held_bytes = 0;
                m_deferring = false;
                m_close_when_drained = false;
                reply.close_after = true;
                return reply;
            }
            stack_insert(set.index, set.value, set.charge);
            for (InFlight &later : m_in_flight) {
                ++later.index;
            }
            reply.line += refused.line;
        }
        reply.line += set.after;
    }
    if (m_in_flight.empty()) {
        m_deferring = false;  // the deferred request comes again
        reply.close_after = m_close_when_drained;
        m_close_when_drained = false;
    }
    return reply;
}

void ProtocolSession::stack_insert(std::size_t index, const std::string &value,
                                   std::uint32_t charge) {
    std::vector<std::string> above;
    for (std::size_t depth = m_charges.size(); depth > index; --depth) {
        above.push_back(m_stack.top());
        m_stack.pop();
    }
    m_stack.push(value);
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
        m_stack.push(*it);
    }
    m_charges.insert(m_charges.begin() + static_cast<std::ptrdiff_t>(index), charge);
}
