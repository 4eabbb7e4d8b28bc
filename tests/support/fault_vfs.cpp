/*
 * Registers a SQLite VFS that passes calls to the default one but can fail writes and syncs, hold
 * a sync, and imitate a power cut. Before a write or truncation of a tracked file it saves the
 * bytes about to be lost; a successful sync drops those records, and reboot plays them back to
 * restore the last synced contents. Tests set faults from any thread while SQLite calls in through
 * the shim, so one mutex guards the shared state. It is not recursive, and the shim calls the
 * owner's methods without holding it.
 */
#include "fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace tablekit_test {

// What SQLite knows of the VFS: C functions that reach the FaultVfs through
// the VFS's pAppData and the real file that follows each of our files.
struct FaultVfsShim {
    // SQLite supplies and frees the raw memory, so open builds this object in place and close runs
    // its destructor by hand; otherwise the path's storage would leak.
    struct File {
        sqlite3_file base;  // first, so that SQLite's pointer is ours
        FaultVfs *owner;
        std::string path;  // empty for a temporary file, which is not tracked
    };
    // Where the real file lies within the space SQLite allocates for ours.
    static constexpr std::size_t REAL_OFFSET = (sizeof(File) + 15) / 16 * 16;

    static FaultVfs &owner(sqlite3_vfs *vfs) { return *static_cast<FaultVfs *>(vfs->pAppData); }
    static File &file(sqlite3_file *f) { return *reinterpret_cast<File *>(f); }
    // The offset is the size of File rounded up to a multiple of 16, which keeps the real file
    // aligned: a File of 56 bytes would give (56 + 15) / 16 * 16 = 64.
    static sqlite3_file *real(sqlite3_file *f) {
        return reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(f) + REAL_OFFSET);
    }
    // SQLite's 64-bit type may differ from std::int64_t, so the value passes through a local. size
    // is set even on failure; callers check the code first.
    static int size_of(sqlite3_file *real_file, std::int64_t &size) {
        sqlite3_int64 value = 0;
        const int rc = real_file->pMethods->xFileSize(real_file, &value);
        size = value;
        return rc;
    }

    static int close(sqlite3_file *f) {
        const int rc = real(f)->pMethods->xClose(real(f));
        file(f).~File();
        return rc;
    }
    // Reads skip the owner, so they meet no injected fault and go on working after cut_power.
    static int read(sqlite3_file *f, void *out, int amount, sqlite3_int64 offset) {
        return real(f)->pMethods->xRead(real(f), out, amount, offset);
    }
    static int write(sqlite3_file *f, const void *data, int amount, sqlite3_int64 offset) {
        // The old bytes must be saved before the real write replaces them. An injected failure
        // returns here and leaves the real file untouched.
        const int rc = file(f).owner->before_write(file(f).path, real(f), offset, amount);
        if (rc != SQLITE_OK) return rc;
        return real(f)->pMethods->xWrite(real(f), data, amount, offset);
    }
    static int truncate(sqlite3_file *f, sqlite3_int64 size) {
        const int rc = file(f).owner->before_truncate(file(f).path, real(f), size);
        if (rc != SQLITE_OK) return rc;
        return real(f)->pMethods->xTruncate(real(f), size);
    }
    static int sync(sqlite3_file *f, int flags) {
        int rc = file(f).owner->before_sync();
        if (rc == SQLITE_OK) rc = real(f)->pMethods->xSync(real(f), flags);
        // The size is taken after the real sync, and after_sync runs only if everything succeeded.
        // A failed sync thus keeps the saved bytes, and a reboot still undoes the writes before
        // it.
        std::int64_t size = 0;
        if (rc == SQLITE_OK) rc = size_of(real(f), size);
        if (rc == SQLITE_OK) file(f).owner->after_sync(file(f).path, size);
        return rc;
    }
    static int file_size(sqlite3_file *f, sqlite3_int64 *size) {
        return real(f)->pMethods->xFileSize(real(f), size);
    }
    static int lock(sqlite3_file *f, int level) { return real(f)->pMethods->xLock(real(f), level); }
    static int unlock(sqlite3_file *f, int level) {
        return real(f)->pMethods->xUnlock(real(f), level);
    }
    static int check_reserved_lock(sqlite3_file *f, int *out) {
        return real(f)->pMethods->xCheckReservedLock(real(f), out);
    }
    static int file_control(sqlite3_file *f, int op, void *arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
    }
    static int sector_size(sqlite3_file *f) { return real(f)->pMethods->xSectorSize(real(f)); }
    static int device_characteristics(sqlite3_file *f) {
        return real(f)->pMethods->xDeviceCharacteristics(real(f));
    }
    // Shared memory goes straight to the real file: no fault applies to it, and reboot restores
    // none of it.
    static int shm_map(sqlite3_file *f, int region, int size, int extend, void volatile **out) {
        return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
    }
    static int shm_lock(sqlite3_file *f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    }
    static void shm_barrier(sqlite3_file *f) { real(f)->pMethods->xShmBarrier(real(f)); }
    static int shm_unmap(sqlite3_file *f, int delete_flag) {
        return real(f)->pMethods->xShmUnmap(real(f), delete_flag);
    }
    static int fetch(sqlite3_file *f, sqlite3_int64 offset, int amount, void **out) {
        return real(f)->pMethods->xFetch(real(f), offset, amount, out);
    }
    static int unfetch(sqlite3_file *f, sqlite3_int64 offset, void *page) {
        return real(f)->pMethods->xUnfetch(real(f), offset, page);
    }

    // The entries must follow the member order of sqlite3_io_methods. Version 3 lets SQLite use
    // the shared-memory and fetch entries, so the real file's methods must have them too.
    static constexpr sqlite3_io_methods METHODS = {
        3,
        close,
        read,
        write,
        truncate,
        sync,
        file_size,
        lock,
        unlock,
        check_reserved_lock,
        file_control,
        sector_size,
        device_characteristics,
        shm_map,
        shm_lock,
        shm_barrier,
        shm_unmap,
        fetch,
        unfetch,
    };

    static int open(sqlite3_vfs *vfs, const char *name, sqlite3_file *f, int flags,
                    int *out_flags) {
        FaultVfs &self = owner(vfs);
        // pMethods stays null until the real open has succeeded, so SQLite does not call close on
        // a file that failed to open.
        File *ours = new (f) File{{nullptr}, &self, name ? name : ""};
        const int rc = self.m_real->xOpen(self.m_real, name, real(f), flags, out_flags);
        if (rc != SQLITE_OK) {
            ours->~File();  // SQLite closes no file whose pMethods is null
            return rc;
        }
        ours->base.pMethods = &METHODS;
        std::int64_t size = 0;
        // The size found at the first open counts as already synced, so a reboot without any later
        // sync returns the file to this state.
        if (!ours->path.empty() && size_of(real(f), size) == SQLITE_OK)
            self.track(ours->path, size);
        return SQLITE_OK;
    }
    static int remove(sqlite3_vfs *vfs, const char *name, int sync_dir) {
        FaultVfs &self = owner(vfs);
        if (!self.power_is_on()) return SQLITE_IOERR_DELETE;
        // A deletion counts as lasting at once: its history goes, and a reboot does not bring the
        // file back.
        self.forget(name);
        return self.m_real->xDelete(self.m_real, name, sync_dir);
    }
    static int access(sqlite3_vfs *vfs, const char *name, int flags, int *out) {
        return owner(vfs).m_real->xAccess(owner(vfs).m_real, name, flags, out);
    }
    static int full_pathname(sqlite3_vfs *vfs, const char *name, int size, char *out) {
        return owner(vfs).m_real->xFullPathname(owner(vfs).m_real, name, size, out);
    }
    static int randomness(sqlite3_vfs *vfs, int size, char *out) {
        return owner(vfs).m_real->xRandomness(owner(vfs).m_real, size, out);
    }
    static int sleep(sqlite3_vfs *vfs, int microseconds) {
        // Counted before the sleep starts, so a test that polls sleeps() can see that SQLite is
        // waiting while it still waits.
        owner(vfs).count_sleep();
        return owner(vfs).m_real->xSleep(owner(vfs).m_real, microseconds);
    }
    static int current_time(sqlite3_vfs *vfs, double *out) {
        return owner(vfs).m_real->xCurrentTime(owner(vfs).m_real, out);
    }
    static int last_error(sqlite3_vfs *vfs, int size, char *out) {
        return owner(vfs).m_real->xGetLastError(owner(vfs).m_real, size, out);
    }
    static int current_time_int64(sqlite3_vfs *vfs, sqlite3_int64 *out) {
        return owner(vfs).m_real->xCurrentTimeInt64(owner(vfs).m_real, out);
    }
};

FaultVfs::FaultVfs(const std::string &name)
    : m_name(name), m_real(sqlite3_vfs_find(nullptr)), m_vfs(std::make_unique<sqlite3_vfs>()) {
    if (m_real == nullptr) throw std::runtime_error("no default SQLite VFS");
    sqlite3_vfs &vfs = *m_vfs;
    // Version 2: SQLite then needs no system-call hooks of ours.
    vfs.iVersion = 2;
    // SQLite allocates this much for each file: our File, padded, with the real VFS's file behind
    // it.
    vfs.szOsFile = static_cast<int>(FaultVfsShim::REAL_OFFSET) + m_real->szOsFile;
    vfs.mxPathname = m_real->mxPathname;
    // SQLite keeps pointers to this name and to the object itself, so both must stay in place
    // while the VFS is registered.
    vfs.zName = m_name.c_str();
    vfs.pAppData = this;
    vfs.xOpen = FaultVfsShim::open;
    vfs.xDelete = FaultVfsShim::remove;
    vfs.xAccess = FaultVfsShim::access;
    vfs.xFullPathname = FaultVfsShim::full_pathname;
    vfs.xRandomness = FaultVfsShim::randomness;
    vfs.xSleep = FaultVfsShim::sleep;
    vfs.xCurrentTime = FaultVfsShim::current_time;
    vfs.xGetLastError = FaultVfsShim::last_error;
    vfs.xCurrentTimeInt64 = FaultVfsShim::current_time_int64;
    // The 0 leaves the default VFS as it is, so only connections that ask for this one by name get
    // the faults.
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
        throw std::runtime_error("cannot register the SQLite VFS " + name);
}

// Connections through this VFS must be closed by now, since their files hold a pointer to this
// object.
FaultVfs::~FaultVfs() { sqlite3_vfs_unregister(m_vfs.get()); }

// With after at 2, two writes pass as the counter falls to 0; the third and later ones return code
// until heal. A negative value means no failure.
void FaultVfs::fail_writes(int after, int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes_before_failure = after;
    m_failure_code = code;
}

void FaultVfs::fail_growth(int code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_growth_failure_code = code;
}

// A positive count is used up one failed sync at a time, after which syncs work again; a negative
// one fails them until heal.
void FaultVfs::fail_syncs(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_syncs_to_fail = count;
}

// Ends the injected errors only: a power cut lasts until reboot, and a held sync until
// release_sync or its time limit.
void FaultVfs::heal() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writes_before_failure = -1;
    m_growth_failure_code = 0;
    m_syncs_to_fail = 0;
}

void FaultVfs::hold_next_sync() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold_next_sync = true;
}

// Returns false if no sync has been held within 60 seconds.
bool FaultVfs::wait_until_sync_held() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_sync_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_sync_held; });
}

// Also cancels a hold that no sync has met yet, so a test should first see wait_until_sync_held
// succeed.
void FaultVfs::release_sync() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold_next_sync = false;
    m_sync_held = false;
    m_sync_changed.notify_all();
}

std::uint64_t FaultVfs::syncs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_syncs;
}

void FaultVfs::cut_power() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_power_on = false;
}

// Connections should be closed before this: on POSIX systems, closing fd drops the locks this
// process holds on the file.
void FaultVfs::reboot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &[path, history] : m_files) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;  // deleted since
        bool restored = true;
        // Newest first, so the oldest bytes win. If A was overwritten by B and then by C, the
        // records hold A and B; writing back B and then A leaves the synced A.
        for (auto it = history.since_sync.rbegin(); it != history.since_sync.rend(); ++it) {
            const auto size = static_cast<ssize_t>(it->bytes.size());
            restored =
                restored && pwrite(fd, it->bytes.data(), it->bytes.size(), it->offset) == size;
        }
        // The cut comes last because writing back truncated bytes can lengthen the file again. It
        // also removes whatever was appended since the sync.
        restored = restored && ftruncate(fd, history.synced_size) == 0;
        ::close(fd);
        // The power stays off and this file keeps its records.
        if (!restored) throw std::runtime_error("cannot restore " + path);
        history.since_sync.clear();
    }
    m_power_on = true;
}

int FaultVfs::before_write(const std::string &path, void *real, std::int64_t offset, int amount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_power_on) return SQLITE_IOERR_WRITE;
    if (m_writes_before_failure == 0) return m_failure_code;
    if (m_writes_before_failure > 0) --m_writes_before_failure;
    std::int64_t size = 0;
    // For a file of 4096 bytes, writing 4096 at offset 0 passes, while the same write at 4096
    // would end at 8192 and fails. A size that cannot be read counts as growth.
    if (m_growth_failure_code != 0 &&
        (FaultVfsShim::size_of(static_cast<sqlite3_file *>(real), size) != SQLITE_OK ||
         offset + amount > size))
        return m_growth_failure_code;
    return keep_replaced(path, real, offset, offset + amount) ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

int FaultVfs::before_truncate(const std::string &path, void *real, std::int64_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_power_on) return SQLITE_IOERR_TRUNCATE;
    // A truncation loses everything from size onwards; keep_replaced lowers the huge end to the
    // real end of the file.
    return keep_replaced(path, real, size, INT64_MAX) ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int FaultVfs::before_sync() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_hold_next_sync) {
        m_hold_next_sync = false;
        m_sync_held = true;
        m_sync_changed.notify_all();
        // Bounded, so that a test that fails before it releases the sync
        // still ends.
        m_sync_changed.wait_for(lock, std::chrono::seconds(60), [&] { return !m_sync_held; });
        m_sync_held = false;
    }
    // Checked after the hold, so a power cut made while the sync was held makes that sync fail.
    if (!m_power_on) return SQLITE_IOERR_FSYNC;
    if (m_syncs_to_fail == 0) return SQLITE_OK;
    if (m_syncs_to_fail > 0) --m_syncs_to_fail;
    return SQLITE_IOERR_FSYNC;
}

void FaultVfs::after_sync(const std::string &path, std::int64_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_syncs;
    // Temporary files have no entry, yet their syncs are counted above.
    const auto found = m_files.find(path);
    if (found == m_files.end()) return;
    found->second.synced_size = size;
    found->second.since_sync.clear();
}

std::uint64_t FaultVfs::sleeps() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
}

void FaultVfs::count_sleep() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_sleeps;
}

bool FaultVfs::power_is_on() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_power_on;
}

void FaultVfs::forget(const std::string &path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.erase(path);
}

void FaultVfs::track(const std::string &path, std::int64_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace changes nothing for a path already present. A file synced at 4096 bytes, grown to
    // 8192 and opened again keeps 4096 as its synced size, along with its saved bytes.
    m_files.emplace(path, History{size, {}});
}

// The caller must hold m_mutex. For a 4096-byte file, a write from 2048 to 6144 is clamped to end
// at 4096, so 2048 bytes are saved.
bool FaultVfs::keep_replaced(const std::string &path, void *real, std::int64_t offset,
                             std::int64_t end) {
    const auto found = m_files.find(path);
    if (found == m_files.end()) return true;
    auto *file = static_cast<sqlite3_file *>(real);
    std::int64_t size = 0;
    if (FaultVfsShim::size_of(file, size) != SQLITE_OK) return false;
    end = std::min(end, size);
    if (offset >= end) return true;  // past the end: undone by cutting the file back to its size
    std::string bytes(static_cast<std::size_t>(end - offset), '\0');
    if (file->pMethods->xRead(file, bytes.data(), static_cast<int>(bytes.size()), offset) !=
        SQLITE_OK)
        return false;
    found->second.since_sync.push_back(Replaced{offset, std::move(bytes)});
    return true;
}

}  // namespace tablekit_test
