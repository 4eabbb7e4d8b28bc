// LoadedStoreCheck: whether the tables that a store hands over at start are
// ones the protocol can carry, every table name, key and value.
//
// The server writes nothing else, so another is the mark of a file changed
// by hand, refused as corrupt rather than served. Matching the message
// model's patterns costs more per cell than reading the cell from the file,
// so the cells are checked in batches on threads of their own while the load
// goes on, and a start takes little longer than the read alone.
//
// Threads: one thread calls the operations; the checks run on their own.
#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <string>
#include <utility>
#include <vector>

// The text as a log line may show it: between double quotes, with every byte
// but printable ASCII, and the quote and backslash themselves, as \xHH, and
// cut after SHOWN_BYTES bytes with the length added, so that no stored text
// can forge or flood a line of the log.
constexpr std::size_t SHOWN_BYTES = 40;
std::string quoted_for_log(const std::string &text);

class LoadedStoreCheck {
  public:
    // path names the store in the texts of its refusals.
    explicit LoadedStoreCheck(const std::string &path);
    // Waits for the checks still running.
    ~LoadedStoreCheck() = default;
    LoadedStoreCheck(const LoadedStoreCheck &) = delete;
    LoadedStoreCheck &operator=(const LoadedStoreCheck &) = delete;

    // Checks a table's name at once; the cells that follow are the table's.
    // Throws StoreError "table store PATH is corrupt: invalid table name
    // NAME" when it is not a valid one.
    void table(const std::string &name);
    // Queues a cell of the last table for a check. Throws StoreError as
    // finish() does when an earlier batch had to be waited for and failed.
    void cell(const std::string &key, const std::string &value);
    // Waits for every check. Throws StoreError "table store PATH is corrupt:
    // invalid key KEY in table NAME" or "...: the value at key KEY in table
    // NAME cannot be sent" for the first such cell in the order of the load.
    void finish();

  private:
    struct Batch {
        std::string table;
        std::vector<std::pair<std::string, std::string>> cells;
    };
    // The place of the first cell that the protocol cannot carry, or empty.
    static std::string failure_in(const Batch &batch);
    // Hands the batch being filled to a thread of its own, or checks it here
    // when no thread can be started.
    void start_batch();
    // Waits for the oldest batch; throws its failure.
    void end_oldest();

    const std::string m_path;
    const std::size_t m_most_running;
    Batch m_filling;
    std::size_t m_filling_bytes = 0;
    std::deque<std::future<std::string>> m_running;  // each batch's failure, oldest first
};
