#include "store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_store.h"

namespace {

FileIdentity identity_of(const struct stat &status) { return {status.st_dev, status.st_ino}; }

}  // namespace

bool identity_of_path(const std::string &path, FileIdentity &identity) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return false;
    identity = identity_of(status);
    return true;
}

bool identity_of_descriptor(int fd, FileIdentity &identity) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    identity = identity_of(status);
    return true;
}

StoreLock::StoreLock(const std::string &store_path) : m_path(store_path + ".lock") {
    const auto fail = [&](int error) {
        // The lock file is made beside the store, as SQLite makes its log.
        const bool read_only = error == EACCES || error == EROFS;
        throw StoreError("cannot open table store " + store_path + ": " +
                         (read_only ? "its directory cannot be written" : std::strerror(error)));
    };
    // A holder that closes its store removes the lock file, perhaps after it
    // was opened here: a lock on that file would guard a name nobody finds,
    // so it counts only while the path still names the locked file.
    for (;;) {
        m_fd = open(m_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0) fail(errno);
        if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(m_fd);
            if (error == EWOULDBLOCK)
                throw StoreError("table store " + store_path + " is in use by another server");
            fail(error);
        }
        FileIdentity locked, named;
        if (!identity_of_descriptor(m_fd, locked)) {
            const int error = errno;
            close(m_fd);
            fail(error);
        }
        if (identity_of_path(m_path, named) && named == locked) return;
        close(m_fd);
    }
}

StoreLock::~StoreLock() {
    // Removed while still locked, so that whoever opened it meanwhile sees
    // that the path no longer names it and makes a new one; and only while
    // the path names it, so that a lock file made since by another is kept.
    FileIdentity locked, named;
    if (identity_of_descriptor(m_fd, locked) && identity_of_path(m_path, named) && named == locked)
        unlink(m_path.c_str());
    close(m_fd);
}
