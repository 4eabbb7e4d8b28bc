/*
 * Runs FileStore through opening, loading, group commit, process kills and disk faults, and checks
 * what a later load finds in the file. Most tests submit ChangeBatches, mirror the ones that must
 * survive in a Contents map with add_to, and compare that map with load_all, which opens the path
 * anew. An open store bars a second one on its path, so a test closes or kills the first store
 * before it reads back, unless the refusal itself is under test. Kills happen in a forked child
 * that reports through a pipe; failed writes, failed syncs and power cuts come from a FaultVfs
 * that only the store under test is opened with.
 */
#include "file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_vfs.h"
#include "process_runner.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tablekit_test::file_bytes;
using tablekit_test::overwrite;
using tablekit_test::overwrite_page;
using tablekit_test::TempDir;
using tablekit_test::write_file;
using Contents = std::map<std::string, std::map<std::string, std::string>>;

// Records what a load hands over, in order.
class RecordingLoader : public StoreLoader {
  public:
    void table(const std::string &name) override {
        m_current = name;
        // Indexing alone creates the entry, so a table without cells still shows up in the
        // contents.
        m_contents[name];
        m_events.push_back("table " + name);
    }
    // Files the cell under the table announced last, so it relies on table() having been called
    // first. A cell delivered twice would vanish in the map but stays visible in the events.
    void cell(const std::string &key, const std::string &value) override {
        m_contents[m_current][key] = value;
        m_events.push_back("cell " + key + "=" + value);
    }
    const Contents &contents() const { return m_contents; }
    const std::vector<std::string> &events() const { return m_events; }

  private:
    std::string m_current;
    Contents m_contents;
    std::vector<std::string> m_events;
};

// The events a load of contents gives: tables in name order, then each
// table's cells in key order, both byte by byte.
std::vector<std::string> expected_events(const Contents &contents) {
    std::vector<std::string> out;
    // std::map orders std::string keys as unsigned bytes, so a name starting with 0x80 comes after
    // all ASCII names. This is the order the store is held to.
    for (const auto &[table, cells] : contents) {
        out.push_back("table " + table);
        for (const auto &[key, value] : cells) out.push_back("cell " + key + "=" + value);
    }
    return out;
}

// Opens the store with default options, hence without any FaultVfs, and closes it again on return.
// A StoreError from either the opening or the load passes through to the caller, which is how the
// refusal tests get their message.
Contents load_all(const std::string &path) {
    FileStore store(path, {});
    RecordingLoader loader;
    store.load(loader);
    return loader.contents();
}

// Three results are told apart: kept (committed), refused (both flags false, failure set) and
// undecided (unknown). A timeout in Awaited::get looks like a refusal with its own text, so tests
// that compare the text notice it.
struct Outcome {
    bool committed = false;
    std::string failure;
    bool unknown = false;  // neither kept nor refused for certain
};

// A batch's outcome, to be waited for.
class Awaited {
  public:
    // The callback holds a pointer to this object, so the Awaited must stay in place until the
    // callback has run. It may run only once: a second set_value on the same promise throws.
    StoreCallback completion() {
        return [this](StoreResult result) {
            m_promise.set_value(Outcome{result.status == StoreStatus::ok, result.error,
                                        result.status == StoreStatus::unknown});
        };
    }
    // The limit of 60 seconds turns a lost completion into a failed expectation instead of a
    // hanging test. Call it once, since taking the value leaves the future empty.
    Outcome get() {
        if (m_future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return Outcome{false, "no completion within 60 seconds"};
        return m_future.get();
    }

  private:
    std::promise<Outcome> m_promise;
    // Initialised from m_promise, which must therefore stay declared above it.
    std::future<Outcome> m_future = m_promise.get_future();
};

// Blocks until the batch has its verdict, so two calls in a row from one thread can never share a
// group. Tests that need a shared group call submit() themselves.
Outcome commit(FileStore &store, const ChangeBatch &batch) {
    Awaited awaited;
    store.submit(batch, awaited.completion());
    return awaited.get();
}

ChangeBatch one_cell(const std::string &table, const std::string &key, const std::string &value) {
    return {TableChanges{table, {{key, value}}}};
}

// Adds what a committed batch puts into a store.
void add_to(Contents &contents, const ChangeBatch &batch) {
    for (const TableChanges &table : batch) {
        // Creates the table even when it brings no cells. Within a batch the later of two equal
        // keys wins: {"k1", "v1"} followed by {"k1", "later wins"} leaves only the second value.
        auto &cells = contents[table.table];
        for (const auto &[key, value] : table.cells) cells[key] = value;
    }
}

// Only StoreError is caught; any other exception fails the calling test. If nothing is thrown, the
// marker text is returned, so that the comparison with the expected message fails and shows why.
std::string store_error_of(const std::function<void()> &open) {
    try {
        open();
    } catch (const StoreError &e) {
        return e.what();
    }
    return "<no StoreError>";
}

// Runs SQL on a plain SQLite database at path, to make foreign files.
void run_sql(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open(path.c_str(), &db);
    const int ran =
        opened == SQLITE_OK ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) : opened;
    // SQLite can hand out a handle even when opening fails, so it is closed on both paths before
    // the result is looked at.
    sqlite3_close(db);
    if (ran != SQLITE_OK) throw std::runtime_error("cannot run " + sql + " on " + path);
}

// A store with a few cells, closed again.
void make_store(const std::string &path) {
    FileStore store(path, {});
    ChangeBatch batch{TableChanges{"t1", {}}};
    for (int i = 0; i < 200; ++i) batch[0].cells.emplace_back("k" + std::to_string(i), "v");
    // A failed ASSERT leaves only this function, which is why it has to return void; the caller
    // carries on. The store is closed when the function ends, so the caller may then change the
    // file directly.
    ASSERT_TRUE(commit(store, batch).committed);
}

TEST(FileStoreOpen, CreatesAStoreWhereThereIsNoFileOrAnEmptyOne) {
    TempDir dir;
    write_file(dir.file("empty"), "");
    for (const std::string name : {"missing", "empty"}) {
        EXPECT_TRUE(load_all(dir.file(name)).empty()) << name;
        // The magic string is 15 characters and a NUL, so its length of 16 is given explicitly;
        // built from the literal alone, the string would stop before the NUL.
        EXPECT_EQ(file_bytes(dir.file(name)).compare(0, 16, std::string("SQLite format 3\0", 16)),
                  0)
            << name;
        // The second load opens the file that the first one created, which shows that an empty
        // store is already a complete one.
        EXPECT_TRUE(load_all(dir.file(name)).empty()) << name << " reopened";
    }
}

TEST(FileStoreOpen, RefusesAFileThatIsNoTableStoreAndLeavesItAsItWas) {
    using Path = const std::string &;
    // make builds the file at the given path and error gives the whole message expected for it.
    // Both take the path because each case runs in a fresh directory.
    struct Case {
        const char *name;
        std::function<void(Path path)> make;
        std::function<std::string(Path path)> error;
    };
    const auto not_sqlite = [](Path p) {
        return p + " is not a table store: not an SQLite database";
    };
    const auto corrupt = [](Path p) { return "table store " + p + " is corrupt"; };
    const Case cases[] = {
        {"text file", [](Path p) { write_file(p, "hello, world\n"); }, not_sqlite},
        {"truncated header",
         [](Path p) { write_file(p, std::string("SQLite format 3\0", 16) + "xyz"); }, not_sqlite},
        {"another application's database",
         [](Path p) { run_sql(p, "CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 2)"); },
         [](Path p) {
             return p + " is not a table store: an SQLite database of another application";
         }},
        {"our mark without our tables",
         [](Path p) {
             // Mark and version are as the store wants them and a table called tables exists, but
             // with another shape. The refusal must therefore come from comparing the table's
             // definition, not just from looking for its name.
             run_sql(p,
                     "PRAGMA application_id = 1953199202; PRAGMA user_version = 1; "
                     "CREATE TABLE tables (name)");
         },
         [](Path p) {
             return p + " is not a table store: its table tables is missing or different";
         }},
        {"a later version",
         [](Path p) {
             // Starts from a store that opens normally and moves nothing but the version, so no
             // other check can be what refuses it.
             make_store(p);
             run_sql(p, "PRAGMA user_version = 2");
         },
         [](Path p) { return "table store " + p + " has version 2, this server reads version 1"; }},
        {"corrupt schema page",
         [](Path p) {
             make_store(p);
             // The first 100 bytes of an SQLite file are the file header. Leaving them alone keeps
             // the file recognisable as a database, so the answer has to be "corrupt" and not "not
             // an SQLite database".
             overwrite(p, 100, 12);  // the header of page 1's b-tree
         },
         corrupt},
        {"corrupt cells page",
         [](Path p) {
             make_store(p);
             overwrite_page(p, 3);  // the root of cells
         },
         corrupt},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("store");
        c.make(path);
        const std::string before = file_bytes(path);
        // The directory listing is taken along with the bytes, so that a refused opening is also
        // caught when it leaves a log, a lock or any other file beside the store.
        const std::vector<std::string> names = dir.names();
        // load_all opens and loads, so a case passes whichever of the two steps notices the
        // damage.
        EXPECT_EQ(store_error_of([&] { load_all(path); }), c.error(path)) << c.name;
        EXPECT_EQ(file_bytes(path), before) << c.name;
        EXPECT_EQ(dir.names(), names) << c.name;
    }
}

TEST(FileStoreOpen, NamesWhyAPathCannotBeOpened) {
    TempDir dir;
    const std::string nowhere = dir.file("no/such/dir");
    EXPECT_EQ(store_error_of([&] { load_all(nowhere); }),
              "cannot open table store " + nowhere + ": No such file or directory");
}

// The child's side of the pipe from a KilledChild to the test.
class ToParent {
  public:
    explicit ToParent(int fd) : m_fd(fd) {}
    // Writes bytes, at most PIPE_BUF of them so that writers on several
    // threads do not interleave; ends the child when it cannot.
    void send(const std::string &bytes) const {
        // POSIX keeps a pipe write of up to PIPE_BUF bytes in one piece, so a short count means
        // failure. _exit ends the child without running destructors or exit handlers that belong
        // to the test process it was forked from.
        if (write(m_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(1);
    }
    // Sends one character, then waits to be killed with whatever it holds.
    [[noreturn]] void say(char said) const {
        send(std::string(1, said));
        // pause() returns after a handled signal, hence the loop. The caller's stack never
        // unwinds, so a store open there stays open, locks included, until SIGKILL arrives.
        for (;;) pause();
    }

  private:
    int m_fd;
};

// A child process that runs a body, which tells the test what it did
// through a pipe and is killed by the test.
class KilledChild {
  public:
    // Forks; the child runs body with the write end of the pipe and the parent keeps the read end.
    // Create it before the test starts threads of its own, because fork copies only the calling
    // thread.
    explicit KilledChild(const std::function<void(const ToParent &parent)> &body) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            close(fds[0]);
            try {
                body(ToParent(fds[1]));
            } catch (...) {
            }
            // Reached when body returns or throws. The child must not get back into the test,
            // where it would go on as a second copy of the test program.
            _exit(2);
        }
        // While the parent held its own copy of the write end, the pipe would never report its
        // end, and a read after the child's death would sit out the full 60 seconds.
        close(fds[1]);
        m_from_child = fds[0];
    }
    ~KilledChild() {
        kill_and_reap();
        close(m_from_child);
    }
    KilledChild(const KilledChild &) = delete;
    KilledChild &operator=(const KilledChild &) = delete;

    // The next character the child sent, or 0 when it ended or kept silent for 60 seconds.
    char heard() {
        const std::string got = read_up_to(1);
        return got.empty() ? '\0' : got[0];
    }
    // What the child sent, until count bytes came, the child ended, or it
    // kept silent for 60 seconds.
    std::string read_up_to(std::size_t count) {
        std::string got;
        char buffer[4096];
        pollfd ready{m_from_child, POLLIN, 0};
        // The 60 seconds apply to each wait, not to the whole read, so a child that keeps sending
        // is never cut off. When the child is gone, poll reports the hang-up and read first drains
        // what is left, then returns 0, which ends the loop.
        while (got.size() < count && poll(&ready, 1, 60000) == 1) {
            const ssize_t n =
                read(m_from_child, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // May be called twice, since m_pid is reset; the destructor relies on that after a test has
    // already killed the child. waitpid returns only when the process is gone, so its file locks
    // are gone too. The pipe stays open, and bytes sent before the kill can still be read.
    void kill_and_reap() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
    int m_from_child = -1;
};

TEST(FileStoreOpen, RefusesAStoreInUseUntilItsProcessIsKilled) {
    TempDir dir;
    const std::string path = dir.file("store");
    const ChangeBatch batch = one_cell("t1", "k1", "committed before the kill");
    KilledChild child([&](const ToParent &parent) {
        FileStore::Options options;
        options.sync = SyncMode::second;
        // With an hour between syncs the commit is acknowledged long before any timed sync, so the
        // kill meets a change that only the operating system holds.
        options.sync_interval = std::chrono::hours(1);
        FileStore store(path, options);
        parent.say(commit(store, batch).committed ? 'y' : 'n');
    });
    ASSERT_EQ(child.heard(), 'y');

    const std::string before = file_bytes(path);
    // Tried from the parent while the child is parked in say() with its store open, so two
    // separate processes compete for the path.
    EXPECT_EQ(store_error_of([&] { load_all(path); }),
              "table store " + path + " is in use by another server");
    EXPECT_EQ(file_bytes(path), before);

    child.kill_and_reap();
    // The end of the process alone loses nothing, even unsynced.
    Contents expected;
    add_to(expected, batch);
    EXPECT_EQ(load_all(path), expected);
}

TEST(FileStoreOpen, AFileDeletedOrReplacedInUseTakesNoChangesAndBarsASecondStore) {
    using Path = const std::string &;
    struct Case {
        const char *name;
        std::function<void(Path path)> change;
    };
    const Case cases[] = {
        {"deleted", [](Path p) { fs::remove(p); }},
        {"replaced",
         [](Path p) {
             write_file(p + ".new", "another file");
             // The rename puts a different file under the path in one step, while the open store
             // still holds the old one.
             fs::rename(p + ".new", p);
         }},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string path = dir.file("store");
        // Declared outside the inner block because the store's log callback writes into it and the
        // store must go first.
        std::vector<std::string> lines;
        FileStore::Options options;
        options.log = [&lines](const std::string &line) { lines.push_back(line); };
        {
            FileStore store(path, options);
            ASSERT_TRUE(commit(store, one_cell("t", "k", "kept")).committed) << c.name;
            c.change(path);
            // For the deleted case the path is expected to read as empty, so the check further
            // down also catches a store that writes its file anew under the old name.
            const std::string after = c.name == std::string("deleted") ? "" : file_bytes(path);
            // Asked twice to show that the refusal lasts, while the log below must still hold just
            // one line.
            for (int i = 0; i < 2; ++i) {
                const Outcome refused = commit(store, one_cell("t", "k", "refused"));
                EXPECT_FALSE(refused.committed) << c.name;
                EXPECT_EQ(refused.failure,
                          "the table store cannot be written: its file was deleted or replaced")
                    << c.name;
            }
            // Unlike a failed sync, which sets this flag, a lost file does not ask for a restart.
            EXPECT_FALSE(store.needs_restart()) << c.name;
            EXPECT_EQ(lines, std::vector<std::string>{"table store " + path +
                                                      ": its file was deleted or replaced while "
                                                      "in use; no more changes are taken"})
                << c.name;
            // By now the path names no file or a foreign one. The second store must still be told
            // "in use", not be given a new file or a complaint about the format.
            EXPECT_EQ(store_error_of([&] { load_all(path); }),
                      "table store " + path + " is in use by another server")
                << c.name;
            EXPECT_EQ(file_bytes(path), after) << c.name;
        }
        // Closed, the store leaves no lock behind.
        EXPECT_EQ(fs::exists(path + ".lock"), false) << c.name;
    }
}

TEST(FileStoreData, KeepsTablesKeysAndValuesByteForByte) {
    std::string high;
    // All 128 bytes from 0x80 to 0xFF in a row, which is not valid UTF-8; a store that treated
    // names or values as text could alter or refuse them.
    for (int byte = 0x80; byte <= 0xFF; ++byte) high += static_cast<char>(byte);
    // One table for each way a string can go wrong: a key repeated within a batch, bytes beyond
    // ASCII, SQL quoting, a table without cells, empty strings, NULs and a value of 1 MiB. The
    // strings with a NUL state their length, 3 + 1 + 6 = 10 for the key, because a bare literal
    // would end at the NUL.
    const ChangeBatch batch{
        TableChanges{"plain", {{"k1", "v1"}, {"k2", "-12"}, {"k1", "later wins"}}},
        TableChanges{high, {{high, high}, {"\"quoted\"", "'single' \"double\" \\back"}}},
        TableChanges{"t'); DROP TABLE cells; --", {{"k'); DROP TABLE tables; --", "x"}}},
        TableChanges{"empty table", {}},
        TableChanges{"odd",
                     {{"", "empty key"},
                      {"empty value", ""},
                      {std::string("nul\0inside", 10), std::string("\0\0", 2)},
                      {"big", std::string(1 << 20, 'b')}}},
    };
    // Replaces a cell of the first batch in a second commit, so overwriting is tested across
    // groups as well as within a batch.
    const ChangeBatch later = one_cell(high, high, "replaced " + high);
    Contents expected;
    add_to(expected, batch);
    add_to(expected, later);

    TempDir dir;
    const std::string path = dir.file("store");
    {
        FileStore store(path, {});
        ASSERT_TRUE(commit(store, batch).committed);
        ASSERT_TRUE(commit(store, later).committed);
    }
    FileStore store(path, {});
    RecordingLoader loader;
    store.load(loader);
    EXPECT_EQ(loader.contents(), expected);
    // Compares order and number, which the map cannot: a cell handed over twice would leave the
    // contents equal but add an event.
    EXPECT_EQ(loader.events(), expected_events(expected));
}

// Runs the sqlite3 shell on path with one command.
tablekit_test::ProcessResult run_shell(const std::string &path, const std::string &command) {
    tablekit_test::ChildProcess shell({"/usr/bin/sqlite3", path, command});
    return shell.wait();
}

TEST(FileStoreData, TheSqliteShellQueriesAndBacksUpAStoreInUse) {
    TempDir dir;
    const std::string path = dir.file("store");
    const std::string copy = dir.file("copy");
    FileStore::Options options;
    options.sync = SyncMode::second;
    options.sync_interval = std::chrono::hours(1);  // the changes stay in the log
    FileStore store(path, options);
    const ChangeBatch batch{TableChanges{"t1", {{"k1", "v1"}, {"k2", "v2"}}},
                            TableChanges{"t2", {{"k1", "other"}}}};
    ASSERT_TRUE(commit(store, batch).committed);

    // The committed rows are still in the write-ahead log, so the shell sees them only if it can
    // use that log alongside the running store.
    const tablekit_test::ProcessResult query =
        run_shell(path, "SELECT key, value FROM cells WHERE table_name = 't1' ORDER BY key");
    EXPECT_EQ(query.out, "k1|v1\nk2|v2\n");
    EXPECT_EQ(query.err, "");
    const tablekit_test::ProcessResult backup = run_shell(path, ".backup " + copy);
    EXPECT_TRUE(backup.exited && backup.exit_status == 0) << backup.err;

    Contents expected;
    add_to(expected, batch);
    // The copy has to pass all the checks of an opening, so the backup must carry the store's mark
    // and version as well as its rows.
    EXPECT_EQ(load_all(copy), expected);
}

TEST(FileStoreCommit, BatchesSubmittedDuringAGroupShareTheNextOne) {
    constexpr int THREADS = 8;
    constexpr int BATCHES_PER_THREAD = 16;
    TempDir dir;
    const std::string path = dir.file("store");
    // Declared before the store, as it must outlive it: the store does its file work through this
    // VFS until it is closed.
    tablekit_test::FaultVfs vfs("group_commit_vfs");
    FileStore::Options options;
    options.vfs = vfs.name();
    Contents expected;
    std::atomic<int> committed{0};
    {
        FileStore store(path, options);
        // The first group waits in its sync while the others are submitted.
        vfs.hold_next_sync();
        Awaited first;
        store.submit(one_cell("first", "k", "v"), first.completion());
        ASSERT_TRUE(vfs.wait_until_sync_held());
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&store, &committed, t] {
                for (int b = 0; b < BATCHES_PER_THREAD; ++b) {
                    const std::string n = std::to_string(t) + "." + std::to_string(b);
                    // Each batch writes to the shared table a and to a table of its own, so the
                    // group mixes one table touched by all batches with 128 new ones.
                    store.submit({TableChanges{"a", {{n, n}}}, TableChanges{"b" + n, {{n, n}}}},
                                 [&committed](StoreResult result) {
                                     if (result.status == StoreStatus::ok) ++committed;
                                 });
                }
            });
            // The expected contents are built here and not in the workers, so the map needs no
            // lock.
            for (int b = 0; b < BATCHES_PER_THREAD; ++b) {
                const std::string n = std::to_string(t) + "." + std::to_string(b);
                add_to(expected, {TableChanges{"a", {{n, n}}}, TableChanges{"b" + n, {{n, n}}}});
            }
        }
        // All 8 * 16 = 128 batches must be queued before the sync is released; otherwise the
        // committer could pick up a part of them and the count of groups would vary from run to
        // run.
        for (std::thread &thread : threads) thread.join();
        vfs.release_sync();
        EXPECT_TRUE(first.get().committed);
        store.stop();
        // One group for the batch that was held and one for all the 128 behind it. It is read
        // after stop(), when no further group can start.
        EXPECT_EQ(store.groups_written(), 2u);
    }
    EXPECT_EQ(committed.load(), THREADS * BATCHES_PER_THREAD);
    add_to(expected, one_cell("first", "k", "v"));
    EXPECT_EQ(load_all(path), expected);
}

// A worker as the store sees it: it keeps what is posted to it until the
// test runs it.
class HeldThread final : public SessionThread {
  public:
    void post(std::function<void()> task) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Tasks are kept even after they have run, so indexes stay valid and posted() counts
        // everything ever posted.
        m_tasks.push_back(std::move(task));
        m_posted.notify_all();
    }
    // Outcomes must arrive through post() alone; any other use of the interface fails the test.
    void at_turn_end(TurnEnd &) override { ADD_FAILURE() << "a store asked for a turn's end"; }
    // Waits, within a minute, until count tasks were posted.
    bool wait_for(std::size_t count) {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_posted.wait_for(guard, std::chrono::seconds(60),
                                 [&] { return m_tasks.size() >= count; });
    }
    std::size_t posted() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_tasks.size();
    }
    // Runs the task posted index-th, counted from zero.
    void run(std::size_t index) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Copied out so that the task runs without the lock, and could post again without a
            // deadlock. An index that was never posted makes at() throw.
            task = m_tasks.at(index);
        }
        task();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::vector<std::function<void()>> m_tasks;
};

// What the outcomes of one thread's changes said, in the order they ran.
struct Seen {
    std::vector<std::string> keys;
    std::vector<std::uint64_t> orders;
    std::vector<StoreStatus> statuses;
};

// A change of one cell whose outcome is noted in seen.
std::vector<Change> noted_cell(const std::string &key, Seen &seen) {
    std::vector<Change> changes;
    changes.push_back(Change{one_cell("t", key, key),
                             [&seen, key](const StoreResult &result, std::uint64_t order) {
                                 seen.keys.push_back(key);
                                 seen.orders.push_back(order);
                                 seen.statuses.push_back(result.status);
                             }});
    return changes;
}

// The committer posts each thread the outcomes of its changes in a group as
// one task, whatever number of hand-offs they came in, and goes on with the
// next group without waiting for any task to run; the orders follow the file.
TEST(FileStoreCommit, EachThreadGetsOneTaskPerGroupAndTheCommitterDoesNotWaitForIt) {
    TempDir dir;
    const std::string path = dir.file("store");
    tablekit_test::FaultVfs vfs("one_task_vfs");
    FileStore::Options options;
    options.vfs = vfs.name();
    FileStore store(path, options);
    HeldThread a, b;
    Seen seen_a, seen_b;
    vfs.hold_next_sync();
    // Forms the first group alone, because the sync is held before anything else is submitted.
    store.submit(noted_cell("a0", seen_a), &a);
    ASSERT_TRUE(vfs.wait_until_sync_held());
    // The second group: hand-offs from both threads, in turns.
    store.submit(noted_cell("a1", seen_a), &a);
    store.submit(noted_cell("b1", seen_b), &b);
    store.submit(noted_cell("a2", seen_a), &a);
    store.submit(noted_cell("b2", seen_b), &b);
    vfs.release_sync();
    // Thread a is owed two tasks, one for a0 and one for a1 and a2 together; b is owed one for b1
    // and b2. No task has run yet, so the committer finishing the second group proves that it did
    // not wait for the first group's outcomes.
    ASSERT_TRUE(a.wait_for(2));
    ASSERT_TRUE(b.wait_for(1));
    store.stop();  // writes and completes all: nothing more is posted
    EXPECT_EQ(store.groups_written(), 2u);
    EXPECT_EQ(a.posted(), 2u);
    EXPECT_EQ(b.posted(), 1u);
    EXPECT_TRUE(seen_a.keys.empty() && seen_b.keys.empty()) << "an outcome ran on the committer";

    a.run(0);
    a.run(1);
    b.run(0);
    EXPECT_EQ(seen_a.keys, (std::vector<std::string>{"a0", "a1", "a2"}));
    EXPECT_EQ(seen_b.keys, (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(seen_a.statuses, std::vector<StoreStatus>(3, StoreStatus::ok));
    EXPECT_EQ(seen_b.statuses, std::vector<StoreStatus>(2, StoreStatus::ok));
    // a0, then the second group as submitted: a1 b1 a2 b2.
    const std::uint64_t first = seen_a.orders[0];
    EXPECT_EQ(seen_a.orders, (std::vector<std::uint64_t>{first, first + 1, first + 3}));
    EXPECT_EQ(seen_b.orders, (std::vector<std::uint64_t>{first + 2, first + 4}));
}

TEST(FileStoreCommit, StopWritesAndCompletesEverySubmittedBatch) {
    constexpr int BATCHES = 500;
    TempDir dir;
    const std::string path = dir.file("store");
    Contents expected;
    // Lives outside the loop, since callbacks may still count into it while a store is being
    // closed.
    std::atomic<int> committed{0};
    for (const SyncMode mode : {SyncMode::always, SyncMode::second}) {
        FileStore::Options options;
        options.sync = mode;
        // stop() is not called: leaving the scope must write and complete whatever is queued. The
        // second round opens the same path, so it also needs the first store to have let go of it.
        FileStore store(path, options);
        for (int i = 0; i < BATCHES; ++i) {
            // Both rounds use the same 500 keys with the mode as value, so the file must end with
            // the second round's values although 1000 batches were acknowledged.
            const ChangeBatch batch = one_cell("t", std::to_string(i), std::to_string(int(mode)));
            add_to(expected, batch);
            store.submit(batch, [&committed](StoreResult result) {
                if (result.status == StoreStatus::ok) ++committed;
            });
        }
    }
    EXPECT_EQ(committed.load(), 2 * BATCHES);
    EXPECT_EQ(load_all(path), expected);
}

TEST(FileStoreCommit, AKillUnderLoadKeepsEveryAcknowledgedTransactionWhole) {
    constexpr int ROUNDS = 5;
    constexpr int WRITERS = 8;
    constexpr std::size_t ACKS_BEFORE_KILL = 400;
    constexpr std::size_t ID_SIZE = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        TempDir dir;
        const std::string path = dir.file("store");
        // Each writer commits two-table transactions one after the other, as
        // a connection would, and the child reports each one acknowledged.
        KilledChild child([&](const ToParent &parent) {
            FileStore store(path, {});
            std::vector<std::thread> writers;
            for (int w = 0; w < WRITERS; ++w) {
                writers.emplace_back([&, w] {
                    for (int n = 0;; ++n) {
                        char text[32];
                        // One digit for the writer and seven for its count give exactly ID_SIZE
                        // characters: writer 3, transaction 42 becomes "30000042". More than ten
                        // writers would break the fixed width on which the parent's splitting
                        // depends.
                        std::snprintf(text, sizeof text, "%d%07d", w, n % 10000000);
                        const std::string id(text, ID_SIZE);
                        // The id is sent only after the commit was acknowledged, so every id the
                        // parent reads must be in the file. The reverse does not hold, as a kill
                        // can fall between the two.
                        if (!commit(store, {TableChanges{"a", {{id, "in a"}}},
                                            TableChanges{"b", {{id, "in b"}}}})
                                 .committed)
                            parent.say('!');
                        parent.send(id);
                    }
                });
            }
            for (;;) pause();
        });
        const std::string before_kill = child.read_up_to(ACKS_BEFORE_KILL * ID_SIZE);
        ASSERT_EQ(before_kill.size(), ACKS_BEFORE_KILL * ID_SIZE) << "round " << round;
        child.kill_and_reap();
        // Collects the ids that were sent after the first 400 and before the kill. The count is
        // out of reach, so the read ends when the dead child's pipe runs dry.
        const std::string acknowledged = before_kill + child.read_up_to(SIZE_MAX);
        ASSERT_EQ(acknowledged.size() % ID_SIZE, 0u) << "round " << round;

        const Contents found = load_all(path);
        const auto table = [&](const std::string &name) {
            // find is used because found is const and a table that was never written must count as
            // empty.
            const auto it = found.find(name);
            return it == found.end() ? std::map<std::string, std::string>{} : it->second;
        };
        const std::map<std::string, std::string> a = table("a"), b = table("b");
        for (std::size_t at = 0; at < acknowledged.size(); at += ID_SIZE) {
            const std::string id = acknowledged.substr(at, ID_SIZE);
            EXPECT_EQ(a.count(id), 1u) << "round " << round << ": " << id << " lost";
        }
        // Equal sizes together with every key of a being in b mean the two tables hold the same
        // keys. This covers transactions that reached the file without being acknowledged, which
        // must be whole too.
        EXPECT_EQ(a.size(), b.size()) << "round " << round;
        for (const auto &[id, value] : a)
            EXPECT_EQ(b.count(id), 1u) << "round " << round << ": " << id << " only half there";
    }
}

// Opens a store through a FaultVfs, and reads the file back without it.
class FaultyStoreTest : public ::testing::Test {
  protected:
    FileStore::Options options(SyncMode mode = SyncMode::always) {
        FileStore::Options out;
        out.sync = mode;
        out.vfs = m_vfs.name();
        out.log = [this](const std::string &line) {
            // Log lines can come from the store's own thread while the test reads them, hence the
            // lock here and the copy returned by log().
            std::lock_guard<std::mutex> lock(m_log_mutex);
            m_log.push_back(line);
        };
        return out;
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(m_log_mutex);
        return m_log;
    }

    // Members are built in this order: m_path needs m_dir. Stores are locals of the tests and so
    // are gone before the VFS and the log they use.
    TempDir m_dir;
    const std::string m_path = m_dir.file("store");
    tablekit_test::FaultVfs m_vfs{"fault_vfs"};
    std::mutex m_log_mutex;
    std::vector<std::string> m_log;
};

// Two tables of many pages each, so that a write can fail in the middle.
ChangeBatch big_transaction() {
    ChangeBatch batch{TableChanges{"x", {}}, TableChanges{"y", {}}};
    for (int i = 0; i < 40; ++i) {
        batch[0].cells.emplace_back("k" + std::to_string(i), std::string(1000, 'x'));
        batch[1].cells.emplace_back("k" + std::to_string(i), std::string(1000, 'y'));
    }
    return batch;
}

TEST_F(FaultyStoreTest, AFailedWriteFailsTheWholeGroupAndLeavesNoneOfIt) {
    struct Case {
        // Zero makes the very first write of the group fail; larger numbers let it get partly
        // written before it has to be undone.
        int writes_before_failure;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {0, SQLITE_FULL, "database or disk is full"},  {3, SQLITE_FULL, "database or disk is full"},
        {25, SQLITE_FULL, "database or disk is full"}, {0, SQLITE_IOERR_WRITE, "disk I/O error"},
        {11, SQLITE_IOERR_WRITE, "disk I/O error"},
    };
    Contents expected;
    int round = 0;
    for (const Case &c : cases) {
        const std::string name = "case " + std::to_string(round++);
        const std::size_t log_before = log().size();
        // All cases share one file, so each opening also has to cope with what the failure before
        // it left behind, and expected grows from case to case.
        FileStore store(m_path, options());
        const ChangeBatch base = one_cell("base", name, "before");
        const ChangeBatch held = one_cell("held", name, "before");
        const ChangeBatch after = one_cell("base", name, "after the disk has room again");
        // The first commit to a new log syncs its header too; the commit
        // after it syncs only once, after its last write.
        ASSERT_TRUE(commit(store, base).committed) << name;
        // Both failing batches go into one group: the sync of the held one
        // keeps the committer busy while they are submitted.
        m_vfs.hold_next_sync();
        Awaited held_done, small_done, big_done;
        store.submit(held, held_done.completion());
        ASSERT_TRUE(m_vfs.wait_until_sync_held()) << name;
        store.submit(one_cell("small", name, "lost"), small_done.completion());
        store.submit(big_transaction(), big_done.completion());
        // Armed while the held group waits in its sync, when its writes are already done. The
        // count therefore starts with the first write of the failing group.
        m_vfs.fail_writes(c.writes_before_failure, c.code);
        m_vfs.release_sync();

        EXPECT_TRUE(held_done.get().committed) << name;
        const std::string failure = std::string("the table store cannot be written: ") + c.text;
        // The small batch would have fitted by itself, but it shares the group's fate and gets the
        // same reason as the big one.
        for (Awaited *failed : {&small_done, &big_done}) {
            const Outcome outcome = failed->get();
            EXPECT_FALSE(outcome.committed) << name;
            EXPECT_EQ(outcome.failure, failure) << name;
        }
        // One line for the group, not one for each batch. Below, only the start of the line is
        // compared, which is what rfind at position 0 tests.
        ASSERT_EQ(log().size(), log_before + 1) << name;
        EXPECT_EQ(
            log().back().rfind("table store " + m_path + ": a group of 2 batches failed: ", 0), 0u)
            << name << ": " << log().back();

        m_vfs.heal();
        // The same store object goes on after a failed write, with no reopening in between.
        EXPECT_TRUE(commit(store, after).committed) << name;
        store.stop();
        add_to(expected, base);
        add_to(expected, held);
        add_to(expected, after);
    }
    EXPECT_EQ(load_all(m_path), expected);
}

TEST_F(FaultyStoreTest, ATableOfAFailedGroupIsCreatedByTheNextBatchThatUsesIt) {
    const ChangeBatch base = one_cell("base", "k", "v");
    const ChangeBatch kept = one_cell("new", "k", "after the disk has room again");
    {
        FileStore store(m_path, options());
        ASSERT_TRUE(commit(store, base).committed);
        // The failing batch is the first to use the table "new", so its creation is undone along
        // with the cell. If the store went on believing the table existed, the next batch would
        // put a cell into a table that is not there.
        m_vfs.fail_writes(0, SQLITE_FULL);
        EXPECT_FALSE(commit(store, one_cell("new", "k", "lost")).committed);
        m_vfs.heal();
        EXPECT_TRUE(commit(store, kept).committed);
    }
    Contents expected;
    add_to(expected, base);
    add_to(expected, kept);
    EXPECT_EQ(load_all(m_path), expected);
}

// A read transaction of another connection on the store, as a sqlite3 shell
// holds while it lists a table, until the object goes.
class OpenReader {
  public:
    explicit OpenReader(const std::string &path) {
        // BEGIN by itself takes no snapshot in SQLite; the SELECT is what starts the read
        // transaction, so both are needed.
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
            sqlite3_exec(m_db, "BEGIN; SELECT count(*) FROM cells", nullptr, nullptr, nullptr) !=
                SQLITE_OK)
            throw std::runtime_error("cannot read " + path);
    }
    ~OpenReader() {
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
    }
    OpenReader(const OpenReader &) = delete;
    OpenReader &operator=(const OpenReader &) = delete;

  private:
    sqlite3 *m_db = nullptr;
};

const std::string MUST_RESTART =
    "the table store cannot be written: its file failed and the server must restart";

// After a failed sync the store cannot know what the file holds: the group
// gets no verdict, every later batch is refused, and after a kill the file
// holds none of those refused, whatever became of the group.
TEST_F(FaultyStoreTest, AfterAFailedSyncNoBatchRefusedIsInTheFile) {
    // The cases differ in where the failing sync happens. With SyncMode::always it belongs to the
    // commit, so the batch's outcome is unknown; with SyncMode::second the commit returns before
    // it, and the failure shows in the later sync().
    struct Case {
        const char *name;
        SyncMode mode;
        int failing_syncs;  // the group's own, then any the store would try next
        bool reader;        // a read transaction open meanwhile
        const char *logged;
    };
    const char *const group_failed =
        ": a group of 1 batch may or may not be in the file: disk I/O error (SQLite code 1034); "
        "no more changes are taken";
    const char *const sync_failed =
        ": sync of the write-ahead log failed: disk I/O error (SQLite code 1034); no more "
        "changes are taken";
    const Case cases[] = {
        {"two failed syncs", SyncMode::always, 2, false, group_failed},
        {"one failed sync beside a reader", SyncMode::always, 1, true, group_failed},
        {"a failed sync of second", SyncMode::second, 1, false, sync_failed},
    };
    for (const Case &c : cases) {
        fs::remove(m_path);
        const ChangeBatch base = one_cell("t", "base", "synced");
        // Both batches write to t and to a table of their own, u or v, so that a half-applied one
        // can be recognised by the tables left in the file.
        const ChangeBatch unknown = {TableChanges{"t", {{"unknown", std::string(6000, 'u')}}},
                                     TableChanges{"u", {{"unknown", "too"}}}};
        const ChangeBatch refused = {TableChanges{"t", {{"refused", "after the failure"}}},
                                     TableChanges{"v", {{"refused", "too"}}}};
        // The store lives in a child so that the kill stops it as it stands, without the work it
        // would do on closing.
        KilledChild child([&](const ToParent &parent) {
            FileStore::Options options = this->options(c.mode);
            options.sync_interval = std::chrono::hours(1);
            FileStore store(m_path, options);
            // Expectations failing in the child would not reach the test's report, so each check
            // has a letter of its own. say() does not return, which makes the first letter the
            // only one, and 'y' means that all checks held.
            if (!commit(store, base).committed) parent.say('b');
            // Makes the base batch durable before the fault is armed, so it must survive whatever
            // happens to the group after it.
            store.sync();
            std::unique_ptr<OpenReader> reader;
            if (c.reader) reader = std::make_unique<OpenReader>(m_path);
            m_vfs.fail_syncs(c.failing_syncs);
            const Outcome first = commit(store, unknown);
            if (c.mode == SyncMode::always && !first.unknown)
                parent.say('u');
            // In this mode the commit did not sync, so the armed failure is still waiting and is
            // met here.
            if (c.mode == SyncMode::second) store.sync();
            if (!store.needs_restart()) parent.say('n');
            const Outcome second = commit(store, refused);
            if (second.committed || second.failure != MUST_RESTART) parent.say('r');
            // Nothing waited for the reader.
            if (m_vfs.sleeps() != 0) parent.say('s');
            if (log() != std::vector<std::string>{"table store " + m_path + c.logged})
                parent.say('l');
            parent.say('y');
        });
        ASSERT_EQ(child.heard(), 'y') << c.name;
        child.kill_and_reap();
        Contents found = load_all(m_path);
        EXPECT_EQ(found["t"].count("refused"), 0u) << c.name;
        EXPECT_EQ(found.count("v"), 0u) << c.name;
        EXPECT_EQ(found["t"]["base"], "synced") << c.name;
        // The group is whole or not there at all.
        EXPECT_EQ(found["t"].count("unknown"), found.count("u")) << c.name;
        // Either result is allowed, so it is printed for the reader of the test log and not
        // checked.
        std::printf("%s: the batch before the refused one is %s\n", c.name,
                    found.count("u") == 1 ? "in the file" : "gone");
    }
}

// A full disk or an I/O error fails each group at once, even while a reader
// holds a read transaction: the store waits for no reader.
TEST_F(FaultyStoreTest, FailedWritesBesideAReaderAreAnsweredWithoutWaitingForIt) {
    constexpr int WRITERS = 4;
    constexpr int WRITES = 3;
    struct Case {
        const char *name;
        std::function<void(tablekit_test::FaultVfs &vfs)> fail;
    };
    const Case cases[] = {
        {"full disk", [](tablekit_test::FaultVfs &vfs) { vfs.fail_growth(SQLITE_FULL); }},
        {"I/O error", [](tablekit_test::FaultVfs &vfs) { vfs.fail_writes(0, SQLITE_IOERR_WRITE); }},
    };
    for (const Case &c : cases) {
        fs::remove(m_path);
        FileStore store(m_path, options());
        ASSERT_TRUE(commit(store, one_cell("t", "k", "before")).committed);
        // Declared after the store, so it goes first. It stays open to the end of the round, which
        // means the commit after heal() must succeed beside it too.
        OpenReader reader(m_path);
        // Sleeps from the opening and the first commit do not count; only a rise after this point
        // would mean that the store waited for the reader.
        const std::uint64_t sleeps = m_vfs.sleeps();
        c.fail(m_vfs);
        std::atomic<int> refused{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < WRITERS; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < WRITES; ++i)
                    refused += !commit(store, one_cell("t", std::to_string(w), "lost")).committed;
            });
        }
        for (std::thread &writer : writers) writer.join();
        EXPECT_EQ(refused.load(), WRITERS * WRITES) << c.name;
        EXPECT_EQ(m_vfs.sleeps(), sleeps) << c.name;
        m_vfs.heal();
        EXPECT_TRUE(commit(store, one_cell("t", "k", "after")).committed) << c.name;
        EXPECT_FALSE(store.needs_restart()) << c.name;
    }
}

TEST_F(FaultyStoreTest, AfterAPowerLossAlwaysKeepsEveryAcknowledgedBatch) {
    Contents expected;
    {
        FileStore store(m_path, options(SyncMode::always));
        for (int i = 0; i < 20; ++i) {
            const ChangeBatch batch{TableChanges{"a", {{std::to_string(i), "a"}}},
                                    TableChanges{"b", {{std::to_string(i), "b"}}}};
            ASSERT_TRUE(commit(store, batch).committed);
            add_to(expected, batch);
        }
        // The power goes while the last batch waits for its sync.
        m_vfs.hold_next_sync();
        Awaited last;
        store.submit(one_cell("a", "last", "never synced"), last.completion());
        ASSERT_TRUE(m_vfs.wait_until_sync_held());
        // The order matters: the power goes while the sync is held, so the released sync can no
        // longer make the batch durable, and the store must not acknowledge it.
        m_vfs.cut_power();
        m_vfs.release_sync();
        EXPECT_FALSE(last.get().committed);
    }
    // Called after the block has closed the store, so nothing still works on the file. load_all
    // then reads it without the fault VFS and must find the 20 acknowledged batches and not the
    // last one.
    m_vfs.reboot();
    EXPECT_EQ(load_all(m_path), expected);
}

TEST_F(FaultyStoreTest, AfterAPowerLossSecondLosesOnlyWhatCameSinceTheLastSync) {
    // The cases differ only in what happens between the second commit and the power cut, and so in
    // whether that commit was ever synced.
    struct Case {
        const char *name;
        std::function<void(FileStore &store)> after_second_batch;
        bool second_batch_kept;
    };
    const Case cases[] = {
        {"no sync since", [](FileStore &) {}, false},
        {"sync()", [](FileStore &store) { store.sync(); }, true},
        {"stop()", [](FileStore &store) { store.stop(); }, true},
    };
    for (const Case &c : cases) {
        fs::remove(m_path);
        FileStore::Options second = options(SyncMode::second);
        second.sync_interval = std::chrono::hours(1);  // no sync but those asked for
        const ChangeBatch first = one_cell("t", "first", "synced");
        const ChangeBatch next = one_cell("t", "second", "committed");
        {
            FileStore store(m_path, second);
            ASSERT_TRUE(commit(store, first).committed) << c.name;
            store.sync();
            ASSERT_TRUE(commit(store, next).committed) << c.name;
            c.after_second_batch(store);
            // Comes before the store leaves its scope; the other way round, closing it would sync
            // the second batch and hide the loss.
            m_vfs.cut_power();
        }
        m_vfs.reboot();
        Contents expected;
        add_to(expected, first);
        if (c.second_batch_kept) add_to(expected, next);
        EXPECT_EQ(load_all(m_path), expected) << c.name;
    }
}

TEST_F(FaultyStoreTest, SecondSyncsByItselfWithinItsInterval) {
    FileStore::Options second = options(SyncMode::second);
    second.sync_interval = std::chrono::milliseconds(10);
    const ChangeBatch batch = one_cell("t", "k", "synced by the committer");
    {
        FileStore store(m_path, second);
        // The first commit to a new log syncs the log's header; then
        // nothing is left to sync.
        ASSERT_TRUE(commit(store, one_cell("t", "k", "first")).committed);
        store.sync();
        // The baseline is taken when nothing is left to sync, so any higher count must come from
        // the commit that follows.
        const std::uint64_t syncs = m_vfs.syncs();
        // A commit does not sync, the committer does.
        ASSERT_TRUE(commit(store, batch).committed);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls the counter instead of sleeping a fixed time: the test goes on soon after the
        // sync, and only a store that never syncs uses up the minute.
        while (m_vfs.syncs() == syncs && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_GT(m_vfs.syncs(), syncs);
        // Cut while the store is still open, so that its closing cannot be what saved the batch.
        m_vfs.cut_power();
    }
    m_vfs.reboot();
    Contents expected;
    // Both commits write the same cell, so finding the second value proves that the timed sync
    // covered the later commit and not just the first.
    add_to(expected, batch);
    EXPECT_EQ(load_all(m_path), expected);
    EXPECT_EQ(log(), std::vector<std::string>{});
}

}  // namespace
