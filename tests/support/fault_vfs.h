// FaultVfs: an SQLite VFS over the default one that fails writes on demand
// and simulates a power loss, for tests of a store's behaviour when its disk
// fails.
//
// The power loss follows the one promise a disk makes: a write is durable
// once a sync of its file has returned. Until cut_power(), every write and
// truncation reaches the real file, and the VFS keeps what each one replaced
// since the file's last sync. cut_power() makes every later write, sync,
// truncation and deletion fail without touching a file, as if the machine
// had stopped; once the connections are closed, reboot() turns every file
// back to its content at its last sync. Files count as durable as they were
// when the VFS first opened them; creating and deleting files is taken as
// durable at once, and the shared-memory index (rebuilt by SQLite after a
// crash) is passed through untouched.
//
// Threads: any thread may call any operation, while SQLite calls the VFS
// from its own threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3_vfs;

namespace tablekit_test {

class FaultVfs {
  public:
    // Registers a VFS called name (not as the default). Throws
    // std::runtime_error when SQLite refuses it.
    explicit FaultVfs(const std::string &name);
    // Unregisters it. Precondition: no connection uses it any more.
    ~FaultVfs();
    FaultVfs(const FaultVfs &) = delete;
    FaultVfs &operator=(const FaultVfs &) = delete;

    const std::string &name() const { return m_name; }

    // After the next `after` writes succeed, every write fails with the
    // SQLite result code (SQLITE_FULL as for ENOSPC, SQLITE_IOERR_WRITE as
    // for EIO) and writes nothing, until heal().
    void fail_writes(int after, int code);
    // Every write that would make a file longer fails with the SQLite result
    // code and writes nothing, as on a full disk, where what a file holds
    // already can still be overwritten; until heal().
    void fail_growth(int code);
    // The next count syncs fail with SQLITE_IOERR_FSYNC without reaching
    // the disk (all of them until heal() when count is -1); the writes
    // before them stay in the kernel, as after a failed fsync.
    void fail_syncs(int count);
    // Ends the failures of fail_writes(), fail_growth() and fail_syncs().
    void heal();

    // The next sync waits, before it reaches the disk, until release_sync()
    // or for 60 seconds at most.
    void hold_next_sync();
    // Waits until a held sync has begun to wait; false after 60 seconds.
    bool wait_until_sync_held();
    void release_sync();

    // Syncs that reached the disk so far.
    std::uint64_t syncs() const;
    // Times SQLite slept through the VFS so far, as its busy handler does
    // while it waits for a lock that another connection holds.
    std::uint64_t sleeps() const;

    void cut_power();
    // Precondition: cut_power() was called and no connection has a file open.
    // Throws std::runtime_error when a file cannot be restored.
    void reboot();

  private:
    struct Replaced {
        std::int64_t offset;
        std::string bytes;  // what lay there before, up to the end of the file then
    };
    struct History {
        std::int64_t synced_size = 0;
        std::vector<Replaced> since_sync;  // oldest first
    };
    friend struct FaultVfsShim;

    // The hooks the VFS's files call; each returns an SQLite result code, or
    // SQLITE_OK to go on to the real file.
    int before_write(const std::string &path, void *real, std::int64_t offset, int amount);
    int before_truncate(const std::string &path, void *real, std::int64_t size);
    int before_sync();
    void after_sync(const std::string &path, std::int64_t size);
    void count_sleep();
    bool power_is_on() const;
    void forget(const std::string &path);
    void track(const std::string &path, std::int64_t size);
    // Keeps the bytes of [offset, end) of the real file in the file's
    // history; false when they cannot be read. Under m_mutex.
    bool keep_replaced(const std::string &path, void *real, std::int64_t offset, std::int64_t end);

    const std::string m_name;
    sqlite3_vfs *m_real;                 // the default VFS, which does the work
    std::unique_ptr<sqlite3_vfs> m_vfs;  // ours; its pAppData points back here

    mutable std::mutex m_mutex;
    std::condition_variable m_sync_changed;
    // Guarded by m_mutex.
    int m_writes_before_failure = -1;  // -1: writes do not fail
    int m_failure_code = 0;
    int m_growth_failure_code = 0;  // 0: files may grow
    int m_syncs_to_fail = 0;        // -1: every sync
    bool m_hold_next_sync = false;
    bool m_sync_held = false;
    bool m_power_on = true;
    std::uint64_t m_syncs = 0;
    std::uint64_t m_sleeps = 0;
    std::map<std::string, History> m_files;
};

}  // namespace tablekit_test
