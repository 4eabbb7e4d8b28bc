// StoreLock: the mark that a table store is in use by a server.
//
// The mark is an flock on a file of its own next to the store, PATH.lock,
// made when missing and removed when the store closes. It is not on the
// store's file itself, so that a store deleted or replaced under a running
// server still keeps a second server off the path: the new file has a new
// inode, but the lock file is the same. The lock ends with the process
// however it ends, so a lock file left behind by a kill is taken again.
//
// Threads: the owner's thread alone.
#pragma once

#include <sys/types.h>

#include <string>

class StoreLock {
  public:
    // Takes the lock of the store at store_path. Throws StoreError (see
    // file_store.h) "table store PATH is in use by another server" when
    // another process holds it; "cannot open table store PATH: its directory
    // cannot be written" when the lock file cannot be made there; "cannot
    // open table store PATH: REASON" when it cannot be made or locked else.
    explicit StoreLock(const std::string &store_path);
    // Removes the lock file and releases the lock.
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

  private:
    const std::string m_path;  // of the lock file
    int m_fd = -1;
};

// The device and inode of a file, to tell whether a path still names it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity &other) const {
        return device == other.device && inode == other.inode;
    }
};

// The identity of the file that path names; false, with errno set, when
// stat fails (ENOENT: no file of that name).
bool identity_of_path(const std::string &path, FileIdentity &identity);
// The identity of the open file fd; false, with errno set, when fstat fails.
bool identity_of_descriptor(int fd, FileIdentity &identity);
