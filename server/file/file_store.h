// file/: the tables kept in an SQLite file; uses core/, and local/ for ChangeSink.
//
// FileStore: the server's tables kept in an SQLite file, so that an
// acknowledged change outlives the process and the machine.
//
// The server keeps its tables in memory and hands the store every change it
// is about to acknowledge, as a ChangeBatch: one plain SET, one CREATE, or the
// changes of one whole transaction over any number of tables. Each worker
// hands over all the batches of one turn of its loop at once. A committer
// thread owned by the store takes every batch submitted since its last turn,
// writes them all in one SQLite transaction (a group; with SyncMode::always,
// one sync), then posts each submitter's outcomes of the group to its
// SessionThread in one task, and takes the next group: no thread of the
// store's own passes the outcomes on, and a worker is woken once per group.
// A batch is all or nothing in the file; a group that fails fails every
// batch in it and leaves none of them behind. The store never blocks its
// submitters on the disk. Each outcome carries the batch's place in the
// file's order, so that memory takes the changes in that order although the
// workers apply their outcomes side by side.

// Sync modes: SyncMode::always completes a batch only once its group is
// synced to the disk, so a completed batch survives a power loss.
// SyncMode::second completes it once its group is committed and its bytes
// are in the kernel, which survives the end of the process; the committer
// syncs the file at least once per sync interval (a second by default), so a
// power loss loses at most what completed since the last sync.
//
// The file. A store is an SQLite database in write-ahead-log mode, with
// application_id 0x746B7462 ("tktb") and user_version 1 in its header, and
// two tables whose text is stored byte for byte as the clients sent it:
//
//   CREATE TABLE tables (name TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID
//   CREATE TABLE cells (table_name TEXT NOT NULL REFERENCES tables (name),
//                       key TEXT NOT NULL, value TEXT NOT NULL,
//                       PRIMARY KEY (table_name, key)) WITHOUT ROWID
//
// so that, for instance, sqlite3 FILE "SELECT key, value FROM cells WHERE
// table_name = 't1'" lists a table, and sqlite3 FILE ".backup COPY" copies a
// store while its server runs. While a store is open, the process holds an
// flock on PATH.lock next to it (see StoreLock): a second server is refused,
// even once the store's file was deleted or replaced, and the lock ends with
// the process however it ends.
//
// Failures. A group that fails while it is written is rolled back by SQLite:
// its batches complete as refused, and the next group is tried as usual (a
// full disk may have room again). A failed sync is another matter: the store
// can no longer know what the disk holds, neither of the group, whose commit
// may still come back from the log after a crash, nor of what it wrote
// before, which the kernel may have dropped. So the group's batches complete
// with their outcome unknown, as after any failure of a commit that SQLite
// may have kept; every later batch is refused, and needs_restart() turns
// true: only a new process, which recovers the file afresh, can go on. A
// store whose path no longer names its file (deleted, or replaced by
// another), checked at each group, refuses every later batch too; restarting
// would not help there, since a new server would find another file or none.
//
// Checkpoints (copying the log into the database file) are SQLite's own:
// the commit that grows the log past a threshold runs one on the committer
// thread, before its group's outcomes are posted. The threshold is SQLite's default
// (1000 pages) with SyncMode::always, and 40000 pages (a log of some 40 MiB)
// with SyncMode::second, where the checkpoints' syncs would otherwise be
// most of the committer's time. A new store has pages of 1024 bytes, so that
// a commit logs little more than the cells it changes.
//
// Threads: the constructor, load(), stop() and the destructor belong to the
// thread that owns the store; submit() and sync() may be called from any
// thread, groups_written() too. A SessionThread given to submit() must take
// posts until stop() has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "change_sink.h"
#include "counter.h"
#include "mutex.h"
#include "store_lock.h"
#include "sync_mode.h"

class SqliteDb;
class SqliteError;
class StoreStatements;

// A file that cannot serve as the table store; what() is a fixed text that
// names the path and the reason.
class StoreError : public std::runtime_error {
  public:
    explicit StoreError(const std::string &message);
};

// Receives the contents of a store at start.
class StoreLoader {
  public:
    // A table; the cells that follow, until the next table(), are its own.
    virtual void table(const std::string &name) = 0;
    virtual void cell(const std::string &key, const std::string &value) = 0;

  protected:
    ~StoreLoader() = default;
};

// Gives loader every table of the open store db in name order, each with its
// cells in key order. Throws SqliteError.
void read_tables(SqliteDb &db, StoreLoader &loader);

// What a FileStore counts, for the server's metrics. Each figure has one
// writer, the thread named beside it (see counter.h); any thread reads them.
struct FileStoreStats {
    CountHistogram batches_per_group{COUNT_BOUNDS};  // committer
    Counter failed_groups;                           // committer: groups refused or lost
    Counter sync_failures;  // committer: failures that left the file unknown
    // Committer: from a batch's submit() to the hand-over of its outcome.
    SecondsHistogram completion_seconds{SECONDS_BOUNDS};
};

class FileStore final : public ChangeSink {
  public:
    // The marks in a store's header: SQLite's application_id, "tktb", and
    // its user_version, the version of the layout above.
    static constexpr std::uint32_t APPLICATION_ID = 0x746B7462;
    static constexpr std::uint32_t SCHEMA_VERSION = 1;

    struct Options {
        SyncMode sync = SyncMode::always;
        // The longest time a completed batch stays unsynced in SyncMode::second.
        std::chrono::milliseconds sync_interval{1000};
        // Gets one line for each failure of the file after the start (a group
        // that could not be written, a sync that failed, a file deleted or
        // replaced), on the committer thread. May be empty.
        std::function<void(const std::string &line)> log;
        // The SQLite VFS to open the file through; empty for the default one.
        std::string vfs;
    };

    // Opens the store at path, creating an empty one when there is no file
    // (an empty file counts as none), locks it and starts the committer.
    // Throws StoreError when the file cannot be opened or locked, is in use
    // by another store, is not a table store (not an SQLite database, or one
    // of another application or version) or is corrupt, or when its threads
    // cannot be started; such a file is left as it was.
    FileStore(const std::string &path, const Options &options);
    // Stops the store (see stop()) and releases the file.
    ~FileStore();
    FileStore(const FileStore &) = delete;
    FileStore &operator=(const FileStore &) = delete;

    // Hands every table and its cells to loader, tables in name order and
    // cells in key order, bytes as stored. Throws StoreError when the file
    // turns out to be corrupt. Precondition: nothing was submitted yet.
    void load(StoreLoader &loader);

    // Queues changes for the next group (see ChangeSink::submit). Without a
    // thread, each done runs on the committer thread, which waits for it, and
    // must not call sync() or stop(). Never blocks on the disk.
    // Precondition: stop() was not called.
    void submit(std::vector<Change> changes, SessionThread *thread) override;
    // The same for one batch, done on the committer thread.
    void submit(ChangeBatch batch, StoreCallback done);

    // Waits until every batch completed so far is synced to the disk. A
    // failure goes to the log and makes the store take no more changes (see
    // needs_restart()). Precondition: stop() was not called. The server
    // itself relies on stop() and the sync interval; this gives tests and
    // tools a point up to which SyncMode::second has lost nothing.
    void sync();

    // Writes every batch submitted so far, completes each, syncs the file and
    // ends the committer. Later calls do nothing.
    void stop();

    // Groups the committer has tried to write so far, for tests and figures.
    std::uint64_t groups_written() const { return m_groups.load(); }
    // The store's figures; any thread.
    const FileStoreStats &stats() const { return m_stats; }

    // True once a failure left the store unable to know what its file holds
    // (see Failures above): it refuses every batch, and the process must end
    // so that the next one reads the file afresh. Any thread.
    bool needs_restart() const { return m_needs_restart.load(); }

  private:
    // One submit(): its changes, and where their outcomes go.
    struct Submission {
        std::vector<Change> changes;
        SessionThread *thread;
        std::chrono::steady_clock::time_point since;  // when submit() took them
    };
    using Group = std::vector<Submission>;

    // Opens and checks the database behind the locked descriptor. Throws StoreError.
    void open_database(bool is_empty);
    // Starts the committer. Throws StoreError.
    void start_thread();
    // Throws the StoreError that tells what failed while doing action.
    [[noreturn]] void throw_store_error(const std::string &action, const SqliteError &e) const;
    void run_committer() EXCLUDES(m_mutex);
    // Writes the group, or refuses it once the store takes no more changes;
    // returns the outcome of each of its batches.
    StoreResult commit_group(const Group &group);
    // Writes one group in one SQLite transaction.
    StoreResult write_group(const Group &group);
    // Writes one batch inside the group's transaction; notes in new_tables
    // the tables it adds to the file. Throws SqliteError.
    void write_batch(const ChangeBatch &batch, std::vector<std::string> &new_tables);
    // Gives every change of the group its order and result: one task per
    // submitting thread, posted to it; done at once for the changes that
    // came without one.
    void complete(Group group, const StoreResult &result);
    // Syncs the write-ahead log, where every commit not yet synced lies;
    // after a failure, logs it and takes no more changes.
    void sync_log();
    // From now on every batch is refused with failure; with restart, the
    // store needs a new process too.
    void take_no_more_changes(const std::string &failure, bool restart);
    // True while the path names the file the store opened.
    bool file_is_in_place() const;
    void log(const std::string &line) const;

    const std::string m_path;
    const Options m_options;
    const StoreLock m_lock;
    int m_file_fd = -1;
    FileIdentity m_file_identity;  // of m_file_fd
    std::unique_ptr<SqliteDb> m_db;
    std::unique_ptr<StoreStatements> m_statements;
    std::atomic<bool> m_submitted{false};
    // The tables a committed group has put in the file, which need no insert
    // again, since a table never leaves it. The committer's own.
    std::unordered_set<std::string> m_tables_in_file;
    // The refusal of every batch from now on; empty while changes are taken.
    // The committer's own.
    std::string m_refusal;
    std::atomic<bool> m_needs_restart{false};

    Mutex m_mutex;
    CondVar m_wake;    // the committer waits for work
    CondVar m_synced;  // sync() waits for its turn
    Group m_queue GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::uint64_t m_sync_requests GUARDED_BY(m_mutex) = 0;
    std::uint64_t m_syncs_done GUARDED_BY(m_mutex) = 0;

    // The order of the last change written. The committer's own.
    std::uint64_t m_order = 0;
    std::atomic<std::uint64_t> m_groups{0};
    FileStoreStats m_stats;
    std::thread m_committer;
};
