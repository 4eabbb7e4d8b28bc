// ChangeSink: where the server hands a change before it acknowledges it, so
// that the change is kept (on disk, say) before its OK goes out.
//
// A ChangeBatch is what one request changes: one plain SET, one CREATE, or
// every change of one transaction over any number of tables. The sink keeps a
// batch whole or not at all, and keeps batches in the order they were
// submitted. A thread that serves sessions hands the sink all the changes of
// one turn at once, and gets their outcomes back on its own thread, a group
// of them in one task (see SessionThread).
//
// Threads: submit() from any thread; the outcomes run on the submitter's
// SessionThread, or on the sink's own thread when it gave none.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "session_thread.h"
#include "store_result.h"

// One table's part of a change: the table is created when it is missing,
// then each cell is set, a later pair winning over an earlier one of the
// same key. A CREATE is a TableChanges with no cells.
struct TableChanges {
    std::string table;
    std::vector<std::pair<std::string, std::string>> cells;  // key, value
};
using ChangeBatch = std::vector<TableChanges>;

// Called once with a batch's outcome and its place in the order in which the
// sink keeps batches: a later batch has a larger order, so that memory,
// told the outcomes of batches from several threads at once, can take them
// in the sink's order (of two writes of one key, the one of larger order
// stays). Must not throw and must not block; may submit.
using ChangeCallback = std::function<void(const StoreResult &result, std::uint64_t order)>;

struct Change {
    ChangeBatch batch;
    ChangeCallback done;
};

class ChangeSink {
  public:
    // Queues changes, in their order, and returns; never blocks on a disk or
    // a peer. Each done is called once with its batch's outcome: ok when the
    // batch is kept as the sink promises; failed, with a short text in error
    // (no double quote, under 100 bytes), when it is not kept at all; unknown
    // when the sink cannot tell (a failed sync): the batch may or may not be
    // kept, so its submitter must neither show it nor report it refused.
    // With a thread, the sink posts each group's outcomes of these changes
    // to it as one task, groups in the sink's order; without one, done runs
    // on the sink's thread (or before submit() returns, on the caller's), so
    // the caller must hold no lock that done may take.
    virtual void submit(std::vector<Change> changes, SessionThread *thread) = 0;

  protected:
    ~ChangeSink() = default;
};
