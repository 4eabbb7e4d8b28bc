/*
 * Gathers a turn's changes in m_pending and forwards them in one submit().
 */
#include "change_outbox.h"

#include <iterator>
#include <utility>

void ChangeOutbox::submit(std::vector<Change> changes, SessionThread *) {
    if (changes.empty()) {
        return;
    }
    // Registers once per turn: later submits find m_pending filled already.
    if (m_pending.empty()) {
        m_thread.at_turn_end(*this);
    }
    m_pending.insert(m_pending.end(), std::make_move_iterator(changes.begin()),
                     std::make_move_iterator(changes.end()));
}

void ChangeOutbox::end_turn() { m_store.submit(std::exchange(m_pending, {}), &m_thread); }
