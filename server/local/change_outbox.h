// ChangeOutbox: a ChangeSink for the sessions of one SessionThread, which
// gathers what they submit during a turn of the thread's loop and hands it
// all to the store at the turn's end, in one submit(): a worker's turn costs
// the store one hand-off however many changes it made.
//
// Threads: the SessionThread's alone.
#pragma once

#include <vector>

#include "change_sink.h"
#include "session_thread.h"

class ChangeOutbox final : public ChangeSink, public TurnEnd {
  public:
    // store and thread must outlive the outbox.
    ChangeOutbox(ChangeSink &store, SessionThread &thread) : m_store(store), m_thread(thread) {}
    ChangeOutbox(const ChangeOutbox &) = delete;
    ChangeOutbox &operator=(const ChangeOutbox &) = delete;

    // Queues changes for the end of the turn; their outcomes come back on
    // the outbox's thread, whatever thread is named. Precondition: called on
    // that thread.
    void submit(std::vector<Change> changes, SessionThread *thread) override;
    // Hands the turn's changes to the store.
    void end_turn() override;

  private:
    ChangeSink &m_store;
    SessionThread &m_thread;
    std::vector<Change> m_pending;
};
