#include "file_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "sqlite_handle.h"
#include "store_lock.h"

namespace {

constexpr std::uint32_t APPLICATION_ID = FileStore::APPLICATION_ID;
constexpr std::uint32_t SCHEMA_VERSION = FileStore::SCHEMA_VERSION;

// The schema, exactly as SQLite keeps it in sqlite_schema: a store is
// recognised by these texts, so they never change within one version.
struct SchemaTable {
    const char *name;
    const char *sql;
};
constexpr std::array<SchemaTable, 2> s_schema{{
    {"tables", "CREATE TABLE tables (name TEXT PRIMARY KEY NOT NULL) WITHOUT ROWID"},
    {"cells",
     "CREATE TABLE cells (table_name TEXT NOT NULL REFERENCES tables (name), key TEXT NOT NULL, "
     "value TEXT NOT NULL, PRIMARY KEY (table_name, key)) WITHOUT ROWID"},
}};

// The start of every SQLite database file, and where its header keeps the
// two numbers that mark a table store (big-endian).
constexpr char SQLITE_MAGIC[] = "SQLite format 3";  // and its terminating NUL
constexpr std::size_t HEADER_SIZE = 100;
constexpr std::size_t USER_VERSION_OFFSET = 60;
constexpr std::size_t APPLICATION_ID_OFFSET = 68;

// How long a commit waits for the write lock that another process (a sqlite3
// shell that writes) holds. Readers never hold the committer up: it runs no
// checkpoint that waits for them.
constexpr int BUSY_TIMEOUT_MS = 5000;
// Why a store that failed for good refuses every change.
constexpr char MUST_RESTART[] = "its file failed and the server must restart";
// A commit writes every page it changes, whole, into the log, and a cell is
// a short key and value: small pages make the bytes per change, and the
// checkpoints that copy and sync them, a quarter of what SQLite's default of
// 4096 costs. 1024 still keeps a cell of up to some 230 bytes in its page;
// 512 would move any cell over some 100 bytes to overflow pages and make the
// load of a large store a fifth slower. Fixed when the file is made.
constexpr int PAGE_SIZE = 1024;
// The log length, in pages, at which a commit of SyncMode::second
// checkpoints: forty times SQLite's default, a log of some 40 MiB.
constexpr int SECOND_CHECKPOINT_PAGES = 40000;

std::uint32_t big_endian_at(const unsigned char *bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

bool is_corruption(int code) {
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// SQLite makes its log and index files beside the store's.
bool directory_is_writable(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    return access(directory.c_str(), W_OK) == 0;
}

// Opens path, creating it when missing. Returns the descriptor, which must
// stay open while the store is, and tells through is_empty whether the file
// holds nothing yet and through identity which file it is.
int open_file(const std::string &path, bool &is_empty, FileIdentity &identity) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw StoreError("cannot open table store " + path + ": " + std::strerror(errno));
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        throw StoreError("cannot open table store " + path + ": " + std::strerror(error));
    }
    is_empty = status.st_size == 0;
    identity = {status.st_dev, status.st_ino};
    return fd;
}

// Reads the header through the locked descriptor, before SQLite sees the
// file, so that a file of anyone else is refused without SQLite writing to it.
void check_header(int fd, const std::string &path) {
    unsigned char header[HEADER_SIZE];
    const ssize_t got = pread(fd, header, sizeof header, 0);
    if (got < 0) throw StoreError("cannot read table store " + path + ": " + std::strerror(errno));
    if (static_cast<std::size_t>(got) < HEADER_SIZE ||
        std::memcmp(header, SQLITE_MAGIC, sizeof SQLITE_MAGIC) != 0)
        throw StoreError(path + " is not a table store: not an SQLite database");
    if (big_endian_at(header + APPLICATION_ID_OFFSET) != APPLICATION_ID)
        throw StoreError(path + " is not a table store: an SQLite database of another application");
    const std::uint32_t version = big_endian_at(header + USER_VERSION_OFFSET);
    if (version != SCHEMA_VERSION)
        throw StoreError("table store " + path + " has version " + std::to_string(version) +
                         ", this server reads version " + std::to_string(SCHEMA_VERSION));
}

// In the rollback-journal mode of a new database: the journal's first sync
// also syncs the directory, so the new file's name is as durable as its schema.
void create_schema(SqliteDb &db) {
    std::string sql = "PRAGMA page_size = " + std::to_string(PAGE_SIZE) + "; BEGIN IMMEDIATE;";
    for (const SchemaTable &table : s_schema) sql += std::string(table.sql) + ";";
    sql += "PRAGMA application_id = " + std::to_string(APPLICATION_ID) + ";";
    sql += "PRAGMA user_version = " + std::to_string(SCHEMA_VERSION) + ";";
    sql += "COMMIT;";
    db.exec(sql);
}

void check_schema(SqliteDb &db, const std::string &path) {
    SqliteStatement find(db, "SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    for (const SchemaTable &table : s_schema) {
        find.bind(1, table.name);
        const bool found = find.step() && find.column(0) == table.sql;
        find.reset();
        if (!found)
            throw StoreError(path + " is not a table store: its table " + table.name +
                             " is missing or different");
    }
}

// Write-ahead logging lets a commit append to one file with one sync, and
// lets the sqlite3 shell read (and back up) the store while it is written.
void configure(SqliteDb &db, SyncMode sync) {
    sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
    SqliteStatement mode(db, "PRAGMA journal_mode = WAL");
    if (!mode.step() || mode.column(0) != "wal")
        throw SqliteError("PRAGMA journal_mode", SQLITE_ERROR, "write-ahead logging refused");
    // FULL syncs the log at every commit; NORMAL leaves that to sync_log()
    // and to the checkpoints, and still keeps the file consistent.
    db.exec(sync == SyncMode::always ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    // Without a sync at each commit, the checkpoints are what holds the
    // committer up: each one syncs the log, copies it and syncs the database.
    // With few pages changed often, a longer log costs them little more.
    // With always, the log's own syncs are cheaper where it does not grow,
    // so it keeps SQLite's threshold.
    if (sync == SyncMode::second)
        db.exec("PRAGMA wal_autocheckpoint = " + std::to_string(SECOND_CHECKPOINT_PAGES));
}

// Names the calling thread, so that top, perf and /proc tell the store's
// threads from the workers. A name that does not take changes nothing else.
void name_thread(const char *name) { pthread_setname_np(pthread_self(), name); }

// What a batch's failure says, short enough for a reply line.
std::string failure_text(const std::string &reason) {
    return "the table store cannot be written: " + reason;
}

// Failures of a sync, after which the disk may hold anything of what was
// written since the last good one.
bool is_sync_failure(int code) {
    return code == SQLITE_IOERR_FSYNC || code == SQLITE_IOERR_DIR_FSYNC;
}

// Failures of a commit that SQLite undoes for certain: a write of the log
// that did not take, so that the commit mark never got there.
bool is_write_failure(int code) { return code == SQLITE_FULL || code == SQLITE_IOERR_WRITE; }

std::string sqlite_reason(int code) {
    return std::string(sqlite3_errstr(code)) + " (SQLite code " + std::to_string(code) + ")";
}

}  // namespace

StoreError::StoreError(const std::string &message) : std::runtime_error(message) {}

// The statements of the write path, prepared once.
class StoreStatements {
  public:
    explicit StoreStatements(SqliteDb &db)
        : begin(db, "BEGIN IMMEDIATE"),
          commit(db, "COMMIT"),
          add_table(db, "INSERT INTO tables (name) VALUES (?1) ON CONFLICT DO NOTHING"),
          set_cell(db,
                   "INSERT INTO cells (table_name, key, value) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT (table_name, key) DO UPDATE SET value = excluded.value") {}

    SqliteStatement begin;
    SqliteStatement commit;
    SqliteStatement add_table;
    SqliteStatement set_cell;
};

FileStore::FileStore(const std::string &path, const Options &options)
    : m_path(path), m_options(options), m_lock(path) {
    bool is_empty = false;
    m_file_fd = open_file(path, is_empty, m_file_identity);
    try {
        open_database(is_empty);
        start_thread();
    } catch (...) {
        m_statements.reset();
        m_db.reset();
        close(m_file_fd);
        throw;
    }
}

void FileStore::start_thread() {
    try {
        m_committer = std::thread(&FileStore::run_committer, this);
    } catch (const std::system_error &e) {
        throw StoreError("cannot start table store " + m_path + ": " + e.what());
    }
}

void FileStore::open_database(bool is_empty) {
    try {
        if (!is_empty) check_header(m_file_fd, m_path);
        m_db = std::make_unique<SqliteDb>(m_path, SQLITE_OPEN_READWRITE, m_options.vfs);
        if (is_empty) create_schema(*m_db);
        check_schema(*m_db, m_path);
        configure(*m_db, m_options.sync);
        m_statements = std::make_unique<StoreStatements>(*m_db);
    } catch (const SqliteError &e) {
        throw_store_error("open", e);
    }
}

void FileStore::throw_store_error(const std::string &action, const SqliteError &e) const {
    if (is_corruption(e.code())) throw StoreError("table store " + m_path + " is corrupt");
    if ((e.code() & 0xFF) == SQLITE_READONLY && !directory_is_writable(m_path))
        throw StoreError("cannot " + action + " table store " + m_path +
                         ": its directory cannot be written");
    throw StoreError("cannot " + action + " table store " + m_path + ": " + e.what());
}

FileStore::~FileStore() {
    stop();
    m_statements.reset();
    m_db.reset();
    // Last: closing any descriptor of the file drops the process's POSIX
    // locks on it, which SQLite holds until its connection is closed.
    close(m_file_fd);
}

void read_tables(SqliteDb &db, StoreLoader &loader) {
    SqliteStatement tables(db, "SELECT name FROM tables ORDER BY name");
    SqliteStatement cells(db, "SELECT key, value FROM cells WHERE table_name = ?1 ORDER BY key");
    std::string name, key, value;
    while (tables.step()) {
        tables.column_into(0, name);
        loader.table(name);
        cells.bind(1, name);
        while (cells.step()) {
            cells.column_into(0, key);
            cells.column_into(1, value);
            loader.cell(key, value);
        }
        cells.reset();
    }
}

void FileStore::load(StoreLoader &loader) {
    assert(!m_submitted.load());
    try {
        read_tables(*m_db, loader);
    } catch (const SqliteError &e) {
        throw_store_error("read", e);
    }
}

void FileStore::submit(std::vector<Change> changes, SessionThread *thread) {
    m_submitted = true;
    const auto since = std::chrono::steady_clock::now();
    MutexLock lock(m_mutex);
    assert(!m_stopping);
    m_queue.push_back(Submission{std::move(changes), thread, since});
    m_wake.notify_one();
}

void FileStore::submit(ChangeBatch batch, StoreCallback done) {
    std::vector<Change> changes;
    changes.push_back(Change{
        std::move(batch),
        [done = std::move(done)](const StoreResult &result, std::uint64_t) { done(result); }});
    submit(std::move(changes), nullptr);
}

void FileStore::sync() {
    MutexLock lock(m_mutex);
    assert(!m_stopping);
    const std::uint64_t ticket = ++m_sync_requests;
    m_wake.notify_one();
    while (m_syncs_done < ticket) m_synced.wait(m_mutex);
}

void FileStore::stop() {
    {
        MutexLock lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    if (m_committer.joinable()) m_committer.join();
}

void FileStore::run_committer() {
    name_thread("tk-committer");
    using Clock = std::chrono::steady_clock;
    constexpr Clock::time_point NEVER = Clock::time_point::max();
    Clock::time_point sync_due = NEVER;  // when the oldest unsynced commit must be synced
    MutexLock lock(m_mutex);
    for (;;) {
        while (m_queue.empty() && m_sync_requests == m_syncs_done && !m_stopping) {
            if (sync_due == NEVER)
                m_wake.wait(m_mutex);
            else if (!m_wake.wait_until(m_mutex, sync_due))
                break;
        }
        Group group;
        group.swap(m_queue);
        const std::uint64_t sync_requests = m_sync_requests;
        // Only this thread changes it, so the copy stays true while unlocked.
        const std::uint64_t syncs_done = m_syncs_done;
        const bool stopping = m_stopping;
        lock.unlock();

        if (!group.empty()) {
            StoreResult result = commit_group(group);
            ++m_groups;
            m_stats.batches_per_group.observe(static_cast<double>(group.size()));
            if (result.status != StoreStatus::ok) m_stats.failed_groups.add();
            if (result.status == StoreStatus::ok && m_options.sync == SyncMode::second &&
                sync_due == NEVER)
                sync_due = Clock::now() + m_options.sync_interval;
            complete(std::move(group), result);
        }
        const bool sync_wanted =
            sync_requests != syncs_done || stopping || Clock::now() >= sync_due;
        // A sync that failed is not tried again: a later one could succeed
        // without the pages the failed one lost.
        if (sync_due != NEVER && sync_wanted) {
            sync_log();
            sync_due = NEVER;
        }

        lock.lock();
        m_syncs_done = sync_requests;
        m_synced.notify_all();
        if (stopping && m_queue.empty()) return;
    }
}

StoreResult FileStore::commit_group(const Group &group) {
    if (m_refusal.empty() && !file_is_in_place()) {
        log("table store " + m_path +
            ": its file was deleted or replaced while in use; no more changes are taken");
        take_no_more_changes(failure_text("its file was deleted or replaced"), false);
    }
    if (!m_refusal.empty()) return StoreResult(StoreStatus::failed, m_refusal);
    return write_group(group);
}

StoreResult FileStore::write_group(const Group &group) {
    StoreStatements &sql = *m_statements;
    std::vector<std::string> new_tables;  // to forget again when the group fails
    std::size_t batches = 0;
    for (const Submission &submission : group) batches += submission.changes.size();
    bool committing = false;
    try {
        sql.begin.run();
        for (const Submission &submission : group) {
            for (const Change &change : submission.changes) {
                write_batch(change.batch, new_tables);
            }
        }
        committing = true;
        sql.commit.run();
        return StoreResult(StoreStatus::ok);
    } catch (const SqliteError &e) {
        for (const std::string &name : new_tables) m_tables_in_file.erase(name);
        // SQLite may have rolled back already; a second ROLLBACK is harmless.
        // Either way, what it wrote of the group to the log before the
        // failure lacks a commit mark, which a recovery ignores.
        if (!sqlite3_get_autocommit(m_db->get()))
            sqlite3_exec(m_db->get(), "ROLLBACK", nullptr, nullptr, nullptr);
        const std::string group_text =
            "a group of " + std::to_string(batches) + (batches == 1 ? " batch" : " batches");
        const int code = e.code();
        if (is_sync_failure(code) || (committing && !is_write_failure(code))) {
            log("table store " + m_path + ": " + group_text + " may or may not be in the file: " +
                sqlite_reason(code) + "; no more changes are taken");
            take_no_more_changes(failure_text(MUST_RESTART), true);
            return StoreResult(StoreStatus::unknown);
        }
        log("table store " + m_path + ": " + group_text + " failed: " + sqlite_reason(code));
        return StoreResult(StoreStatus::failed, failure_text(sqlite3_errstr(code)));
    }
}

void FileStore::take_no_more_changes(const std::string &failure, bool restart) {
    m_refusal = failure;
    if (restart) {
        m_needs_restart = true;
        m_stats.sync_failures.add();
    }
}

bool FileStore::file_is_in_place() const {
    FileIdentity named;
    if (identity_of_path(m_path, named)) return named == m_file_identity;
    // Any other failure of stat tells nothing of the file: SQLite finds out.
    return errno != ENOENT && errno != ENOTDIR;
}

void FileStore::write_batch(const ChangeBatch &batch, std::vector<std::string> &new_tables) {
    StoreStatements &sql = *m_statements;
    for (const TableChanges &table : batch) {
        if (m_tables_in_file.insert(table.table).second) {
            new_tables.push_back(table.table);
            sql.add_table.bind(1, table.table);
            sql.add_table.run();
        }
        for (const auto &[key, value] : table.cells) {
            sql.set_cell.bind(1, table.table);
            sql.set_cell.bind(2, key);
            sql.set_cell.bind(3, value);
            sql.set_cell.run();
        }
    }
}

void FileStore::complete(Group group, const StoreResult &result) {
    // A worker may have handed over several turns since the last group:
    // its changes go back together, in their order, as one task.
    struct Outcomes {
        SessionThread *thread;
        std::vector<std::pair<ChangeCallback, std::uint64_t>> done;  // with its order
    };
    std::vector<Outcomes> by_thread;
    const auto answered = std::chrono::steady_clock::now();
    for (Submission &submission : group) {
        Outcomes *outcomes = nullptr;
        for (Outcomes &candidate : by_thread) {
            if (candidate.thread == submission.thread) outcomes = &candidate;
        }
        if (outcomes == nullptr)
            outcomes = &by_thread.emplace_back(Outcomes{submission.thread, {}});
        for (Change &change : submission.changes) {
            m_stats.completion_seconds.observe(answered - submission.since);
            outcomes->done.emplace_back(std::move(change.done), ++m_order);
        }
    }
    for (Outcomes &outcomes : by_thread) {
        auto task = [done = std::move(outcomes.done), result] {
            for (const auto &[callback, order] : done) callback(result, order);
        };
        if (outcomes.thread == nullptr) {
            task();
        } else {
            outcomes.thread->post(std::move(task));
        }
    }
}

void FileStore::sync_log() {
    sqlite3_file *file = nullptr;
    int rc = sqlite3_file_control(m_db->get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &file);
    if (rc == SQLITE_OK && file != nullptr && file->pMethods != nullptr)
        rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
    if (rc == SQLITE_OK) return;
    log("table store " + m_path + ": sync of the write-ahead log failed: " + sqlite_reason(rc) +
        "; no more changes are taken");
    take_no_more_changes(failure_text(MUST_RESTART), true);
}

void FileStore::log(const std::string &line) const {
    if (m_options.log) m_options.log(line);
}
