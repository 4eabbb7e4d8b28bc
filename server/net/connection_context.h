// What a connection takes from the worker that serves it: the clock its
// timers run on, its time limits, and where it posts its wake-ups.
//
// Threads: as Connection and Worker.
#pragma once

#include <chrono>
#include <cstdint>

#include "session_thread.h"

using Clock = std::chrono::steady_clock;

// Where a connection posts its wake-ups: its worker's inbox, which is also
// the SessionThread of the connection's session.
class WakeSink : public SessionThread {
  public:
    // Any thread: the connection id is to be resumed on the worker's thread.
    virtual void post_wake(std::uint64_t id) = 0;

  protected:
    ~WakeSink() = default;
};

struct ConnectionLimits {
    Clock::duration idle;  // longest a transaction may go without a request
    Clock::duration hold;  // longest a transaction may own a table
};
