// Waker: how a parked session is told that it can go on.
//
// A session that cannot answer a request at once (its table is held by
// another transaction, or a store has yet to answer) parks it and answers
// later. Whoever unblocks it (the session releasing the table, the store's
// callback, possibly on another thread) calls wake() on the parked session's
// waker; the session's owner then calls ProtocolSession::resume() on the
// thread that serves it. wake() may be called from any thread, under the
// TableRegistry's lock or a session's result slot's, so it must only record
// or post the event and never call back into a session or the registry.
#pragma once

#include "session_thread.h"

class Waker {
  public:
    virtual void wake() = 0;
    // The event-loop thread that serves the session, which a store may give
    // its hand-offs and outcomes to; null when the session's owner has none
    // (a test, a tool), and then stores answer on threads of their own.
    virtual SessionThread *thread() { return nullptr; }

  protected:
    ~Waker() = default;
};
