// ProtocolSession's result slot: shared by protocol_session.cpp and
// read_ahead.cpp, and by nothing else.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "mutex.h"
#include "protocol_session.h"

// Where a store's answer waits for the session, shared with the store's
// callback so that the callback may outlive the session.
struct ProtocolSession::ResultSlot {
    explicit ResultSlot(Waker &session_waker) : waker(&session_waker) {}
    Mutex mutex;
    std::optional<StoreResult> result GUARDED_BY(mutex);
    // The answers to the SETs in flight, by their ids.
    std::map<std::uint64_t, StoreResult> answers GUARDED_BY(mutex);
    // The SET whose answer wakes the session: the oldest in flight, once the
    // session found its answer missing. Any other answer wakes nobody, so
    // that each wake-up finds what it was for.
    std::uint64_t awaited GUARDED_BY(mutex) = NOTHING_AWAITED;
    static constexpr std::uint64_t NOTHING_AWAITED = std::numeric_limits<std::uint64_t>::max();
    Waker *waker GUARDED_BY(mutex);  // null once the session is gone
};
