// store_bench: how long a table store takes to load at start, and how its
// group commit shares syncs among concurrent writers.
//
// Usage: store_bench DIR [CELLS [THREADS [BATCHES_PER_THREAD]]]
// Writes a store of CELLS cells (16-byte values, 10 tables) into DIR, times
// its opening and loading into maps as the server holds its tables, then
// times THREADS threads each committing BATCHES_PER_THREAD one-cell batches
// in each sync mode. Prints one line per figure; removes its files.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_store.h"

namespace {

using Clock = std::chrono::steady_clock;
// Cell i goes to table i % TABLES, so the cells are spread evenly over the tables.
constexpr int TABLES = 10;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rebuilds the tables in memory as load() reports them: table() picks the map and the cell() calls
// after it fill that map. A table() call must come before the first cell(), because m_current
// starts null.
class MapLoader : public StoreLoader {
  public:
    void table(const std::string &name) override { m_current = &m_tables[name]; }
    void cell(const std::string &key, const std::string &value) override {
        // The hint at the end makes each insertion constant time on average while keys arrive in
        // ascending order. Out of order, the insertion falls back to a search, and a repeated key
        // keeps its first value.
        m_current->emplace_hint(m_current->end(), key, value);
    }
    std::size_t cells() const {
        std::size_t n = 0;
        for (const auto &table : m_tables) n += table.second.size();
        return n;
    }

  private:
    std::map<std::string, std::map<std::string, std::string>> m_tables;
    // Points into m_tables; a std::map never moves its elements, so the pointer stays good as more
    // tables are added.
    std::map<std::string, std::string> *m_current = nullptr;
};

// Waits for a number of completions.
class Countdown {
  public:
    explicit Countdown(long count) : m_left(count) {}
    void done(bool ok) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ok) ++m_failed;
        // Notifying while the lock is held keeps wait() from returning, and its caller from
        // destroying the countdown, before notify_all has finished.
        if (--m_left == 0) m_zero.notify_all();
    }
    long wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate also covers completions that came before the wait began, and a count of
        // zero, which returns at once.
        m_zero.wait(lock, [&] { return m_left == 0; });
        return m_failed;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_zero;
    long m_left;
    long m_failed = 0;
};

void fill(const std::string &path, long cells) {
    FileStore store(path, {});
    constexpr long PER_BATCH = 10000;
    // Rounds up so that a partial last batch is counted: 25,000 cells give 34,999 / 10,000 = 3,
    // matching the loop's starts at 0, 10,000 and 20,000.
    Countdown countdown((cells + PER_BATCH - 1) / PER_BATCH);
    char key[32];
    for (long first = 0; first < cells; first += PER_BATCH) {
        ChangeBatch batch;
        for (long i = first; i < first + PER_BATCH && i < cells; ++i) {
            // Consecutive cells fall in different tables, so each cell opens an entry of its own:
            // i = 10 goes to table0 after i = 9 went to table9. The test for empty comes first
            // because back() needs an element.
            if (batch.empty() || batch.back().table != "table" + std::to_string(i % TABLES))
                batch.push_back(TableChanges{"table" + std::to_string(i % TABLES), {}});
            // Zero padding makes the text order of the keys the same as their numeric order.
            std::snprintf(key, sizeof key, "key%09ld", i);
            batch.back().cells.emplace_back(key, "value-0123456789");
        }
        // The callback holds countdown by reference, so fill must not return before wait() has
        // seen every batch complete.
        store.submit(std::move(batch), [&](StoreResult result) {
            countdown.done(result.status == StoreStatus::ok);
        });
    }
    if (countdown.wait() != 0) std::fprintf(stderr, "store_bench: a fill batch failed\n");
}

void time_load(const std::string &path) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0)
        std::printf("file: %.1f MiB\n", static_cast<double>(status.st_size) / (1 << 20));
    // The clock starts before the store is constructed, so the figure includes opening the file as
    // well as loading it.
    const Clock::time_point start = Clock::now();
    FileStore store(path, {});
    MapLoader loader;
    store.load(loader);
    std::printf("load: %zu cells opened and loaded in %.3f s\n", loader.cells(),
                seconds_since(start));
}

void time_commits(const std::string &path, SyncMode mode, int threads, int batches) {
    FileStore::Options options;
    options.sync = mode;
    FileStore store(path, options);
    // Widening before the multiplication keeps a large threads times batches from overflowing int.
    Countdown countdown(static_cast<long>(threads) * batches);
    // Read after opening, so the difference taken at the end counts only groups written during
    // this run. For example, 10,000 batches in 400 groups print as 25.0 batches per group.
    const std::uint64_t groups_before = store.groups_written();
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is shared by
        // reference and outlives the writers, which are joined below.
        writers.emplace_back([&, t] {
            for (int b = 0; b < batches; ++b) {
                // One batch in flight per writer, as one connection's SET.
                std::mutex mutex;
                std::condition_variable cv;
                bool finished = false;
                // Each writer keeps overwriting one key, its own number, so the table gains at
                // most one cell per thread however many batches run.
                store.submit({TableChanges{"bench", {{std::to_string(t), std::to_string(b)}}}},
                             [&](StoreResult result) {
                                 countdown.done(result.status == StoreStatus::ok);
                                 // The mutex and condition variable live on the writer's stack.
                                 // Setting the flag and notifying under the lock stops the writer
                                 // from leaving this iteration, and destroying them, while the
                                 // callback still uses them.
                                 std::lock_guard<std::mutex> lock(mutex);
                                 finished = true;
                                 cv.notify_one();
                             });
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return finished; });
            }
        });
    }
    for (std::thread &writer : writers) writer.join();
    // Each callback counts its batch before it releases its writer, so after the joins this
    // returns at once with the number of failures.
    const long failed = countdown.wait();
    const double elapsed = seconds_since(start);
    const double total = static_cast<double>(threads) * batches;
    std::printf("commit %s: %d writers, %.0f batches/s, %.1f batches per group, %ld failed\n",
                mode == SyncMode::always ? "always" : "second", threads, total / elapsed,
                total / static_cast<double>(store.groups_written() - groups_before), failed);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: store_bench DIR [CELLS [THREADS [BATCHES_PER_THREAD]]]\n");
        return 1;
    }
    const std::string dir = argv[1];
    const long cells = argc > 2 ? std::atol(argv[2]) : 1000000;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 50;
    const int batches = argc > 4 ? std::atoi(argv[4]) : 200;
    const std::string path = dir + "/store_bench.db";
    try {
        // The order matters: the load is timed on the file that fill leaves, before the commit
        // runs add their own table to it. Each call closes its store on return, so the next one
        // opens the path afresh.
        fill(path, cells);
        time_load(path);
        time_commits(path, SyncMode::always, threads, batches);
        time_commits(path, SyncMode::second, threads, batches);
    } catch (const StoreError &e) {
        std::fprintf(stderr, "store_bench: %s\n", e.what());
        return 1;
    }
    unlink(path.c_str());
    return 0;
}
