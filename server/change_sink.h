// ChangeSink: where the server hands a change before it acknowledges it, so
// that the change is kept (on disk, say) before its OK goes out.
//
// A ChangeBatch is what one request changes: one plain SET, one CREATE, or
// every change of one transaction over any number of tables. The sink keeps a
// batch whole or not at all, and keeps batches in the order they were
// submitted: their completions run in that order too.
//
// Threads: submit() from any thread; a completion runs on the sink's own.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// One table's part of a change: the table is created when it is missing,
// then each cell is set, a later pair winning over an earlier one of the
// same key. A CREATE is a TableChanges with no cells.
struct TableChanges {
    std::string table;
    std::vector<std::pair<std::string, std::string>> cells;  // key, value
};
using ChangeBatch = std::vector<TableChanges>;

// The outcome of a batch: called once, from the sink's thread, with true and
// an empty text when the batch is kept as the sink promises, with false and a
// short text (no double quote, under 100 bytes) when it is not kept at all,
// or with false and an empty text when the sink cannot tell (a failed sync):
// the batch may or may not be kept, so its submitter must neither show it nor
// report it refused. It must not throw and must not block; it may call
// submit().
using Completion = std::function<void(bool committed, const std::string &failure)>;

class ChangeSink {
  public:
    // Queues batch; done is called once with its outcome. Never blocks on a
    // disk or a peer. done may run before submit() returns, on the caller's
    // thread, so the caller must hold no lock that done may take.
    virtual void submit(ChangeBatch batch, Completion done) = 0;

  protected:
    ~ChangeSink() = default;
};
