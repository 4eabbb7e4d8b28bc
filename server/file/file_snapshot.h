// FileSnapshot: a table store's file read as it stands at one moment,
// without taking it from the server that may be using it.
//
// The connection writes nothing (it is query-only) and reads inside one
// SQLite read transaction, which in write-ahead-log mode sees one consistent
// state however the server writes meanwhile, and never holds the server's
// commits up. The store's lock (see StoreLock) is left alone: it marks a
// server, and a reader is none. While the snapshot lives, the server's
// checkpoints cannot restart the log past it, so the log may grow until it
// ends.
//
// Threads: the owner's thread alone.
#pragma once

#include <memory>
#include <string>

#include "file_store.h"

class SqliteDb;

class FileSnapshot {
  public:
    // Opens the store at path and begins the read. An empty file is a store
    // with no tables, as a server would take it. Throws StoreError "cannot
    // open table store PATH: REASON" when there is no such file or it
    // cannot be read, "PATH is not a table store: ..." for a file of anyone
    // else, "table store PATH has version N, this program reads version 1"
    // and "table store PATH is corrupt".
    explicit FileSnapshot(const std::string &path);
    ~FileSnapshot();
    FileSnapshot(const FileSnapshot &) = delete;
    FileSnapshot &operator=(const FileSnapshot &) = delete;

    // Hands every table and its cells to loader as FileStore::load does, the
    // same each time it is called. Throws StoreError "table store PATH is
    // corrupt" or "cannot read table store PATH: REASON".
    void walk(StoreLoader &loader);

  private:
    // Throws the StoreError that tells what failed while doing action.
    [[noreturn]] void throw_store_error(const std::string &action, int code,
                                        const std::string &reason) const;
    // Refuses a file whose header marks another application or version.
    void check_marks();

    const std::string m_path;
    std::unique_ptr<SqliteDb> m_db;  // none for an empty file
};
