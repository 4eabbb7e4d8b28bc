// The answer of a table store to one operation, delivered through a
// callback on the store's own thread, so that a session can park the request
// and go on with it on its own thread once the answer is in.
#pragma once

#include <chrono>
#include <functional>
#include <string>

// What an operation found.
enum class StoreStatus {
    ok,            // done; for a get, value holds the value
    no_table,      // the table does not exist
    table_exists,  // create: the table exists already
    no_key,        // get: the table has no such key
    failed,        // refused or lost; error holds the reply text
    unknown,       // the change may or may not be kept: no reply, the connection ends
};

struct StoreResult {
    StoreStatus status = StoreStatus::ok;
    std::string value;  // get, when ok
    std::string error;  // failed: a FAILED text for the client
    // The transaction is over and rolled back (a deadlock, a lost connection,
    // a passed deadline). Always false for plain operations.
    bool rolled_back = false;
};

using StoreCallback = std::function<void(StoreResult)>;
using StoreDeadline = std::chrono::steady_clock::time_point;
