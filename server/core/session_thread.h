// SessionThread: the event-loop thread that serves a set of sessions, as the
// stores they hand changes to see it.
//
// A store takes a thread's changes in one hand-off per turn of its loop and
// gives back the outcomes of a group of them in one message, so that a group
// costs each thread at most one wake-up and no thread of the store's own has
// to pass the outcomes on. A session defers its hand-off to the end of the
// turn (at_turn_end); the store posts the outcomes back (post), and they run
// on this thread, where the session lives.
//
// Threads: post() from any thread; at_turn_end() from this thread alone.
#pragma once

#include <functional>

class TurnEnd {
  public:
    // Runs on the thread, once per at_turn_end(), at the end of that turn.
    virtual void end_turn() = 0;

  protected:
    ~TurnEnd() = default;
};

class SessionThread {
  public:
    // Any thread: runs task on this thread soon, after every task posted
    // before it. task must not throw; it may call Waker::wake() and
    // at_turn_end().
    virtual void post(std::function<void()> task) = 0;
    // This thread: calls hook.end_turn() once the turn under way has handled
    // all it found ready, before the thread waits again. hook must outlive
    // that call. Precondition: hook was not asked for since it last ran.
    virtual void at_turn_end(TurnEnd &hook) = 0;

  protected:
    ~SessionThread() = default;
};
