// StoreResult: the answer of a table store to one operation or one batch of
// changes, delivered through a StoreCallback on the store's own thread, so
// that a session can park the request and go on with it on its own thread
// once the answer is in (see ProtocolSession::await_store). The reply a
// session gives for each answer is ProtocolSession::refusal's business.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

// The text of the refusal of a request whose wait for table would close a
// cycle of waits, or that a store chose as a deadlock's victim; a victim
// inside a transaction has had it rolled back. Both stores give it alike.
inline std::string deadlock_text(const std::string &table, bool rolled_back) {
    return "deadlock on table " + table + (rolled_back ? "; transaction rolled back" : "");
}

// What an operation found.
enum class StoreStatus {
    ok,            // done; for a get, value holds the value
    no_table,      // the table does not exist
    table_exists,  // create: the table exists already
    no_key,        // get: the table has no such key
    failed,        // refused or lost, and nothing kept; error holds the reply text
    unknown,       // the change may or may not be kept: no reply, the connection ends
};

struct StoreResult {
    StoreResult() = default;
    // A result of status alone, or a failure with its text.
    explicit StoreResult(StoreStatus status_, std::string error_ = std::string(),
                         bool rolled_back_ = false)
        : status(status_), error(std::move(error_)), rolled_back(rolled_back_) {}

    StoreStatus status = StoreStatus::ok;
    std::string value;  // get, when ok
    std::string error;  // failed: a FAILED text for the client
    // The transaction is over and rolled back (a deadlock, a lost connection,
    // a passed deadline). Always false for plain operations.
    bool rolled_back = false;
};

// Called once with the answer. Each store says from which thread, and what
// the callback may do there.
using StoreCallback = std::function<void(StoreResult)>;
using StoreDeadline = std::chrono::steady_clock::time_point;
