// ChangeSink: where the server hands a change before it acknowledges it, so
// that the change is kept (on disk, say) before its OK goes out.
//
// A ChangeBatch is what one request changes: one plain SET, one CREATE, or
// every change of one transaction over any number of tables. The sink keeps a
// batch whole or not at all, and keeps batches in the order they were
// submitted: their callbacks run in that order too.
//
// Threads: submit() from any thread; a batch's callback runs on the sink's
// own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store_result.h"

// One table's part of a change: the table is created when it is missing,
// then each cell is set, a later pair winning over an earlier one of the
// same key. A CREATE is a TableChanges with no cells.
struct TableChanges {
    std::string table;
    std::vector<std::pair<std::string, std::string>> cells;  // key, value
};
using ChangeBatch = std::vector<TableChanges>;

class ChangeSink {
  public:
    // Queues batch and returns; never blocks on a disk or a peer. done is
    // called once with the batch's outcome: ok when the batch is kept as the
    // sink promises; failed, with a short text in error (no double quote,
    // under 100 bytes), when it is not kept at all; unknown when the sink
    // cannot tell (a failed sync): the batch may or may not be kept, so its
    // submitter must neither show it nor report it refused. done runs on the
    // sink's thread, or before submit() returns on the caller's, so the
    // caller must hold no lock that done may take; it must not throw and
    // must not block, and it may call submit().
    virtual void submit(ChangeBatch batch, StoreCallback done) = 0;

  protected:
    ~ChangeSink() = default;
};
