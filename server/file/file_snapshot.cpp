#include "file_snapshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sqlite_handle.h"

FileSnapshot::FileSnapshot(const std::string &path) : m_path(path) {
    // SQLite would take a missing file for an empty database of its own.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        throw StoreError("cannot open table store " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        throw StoreError("cannot open table store " + path + ": " + std::strerror(EISDIR));
    }
    if (status.st_size == 0) {
        return;
    }
    try {
        // Read-write, as the sqlite3 shell opens it, yet writing nothing: a
        // read-only connection would leave the log and its index behind
        // when no server runs, where the last connection to close removes
        // them. A file that may not be written opens read-only all the same.
        m_db = std::make_unique<SqliteDb>(path, SQLITE_OPEN_READWRITE, "");
        m_db->exec("PRAGMA query_only = ON");
        // The first read inside the transaction fixes what every later read
        // sees.
        m_db->exec("BEGIN");
        check_marks();
    } catch (const SqliteError &e) {
        throw_store_error("open", e.code(), e.what());
    }
}

FileSnapshot::~FileSnapshot() = default;

void FileSnapshot::check_marks() {
    SqliteStatement schema(*m_db, "SELECT count(*) FROM sqlite_schema");
    schema.step();
    SqliteStatement application(*m_db, "PRAGMA application_id");
    SqliteStatement version(*m_db, "PRAGMA user_version");
    if (!application.step() || application.column(0) != std::to_string(FileStore::APPLICATION_ID)) {
        throw StoreError(m_path +
                         " is not a table store: an SQLite database of another application");
    }
    const std::string number = version.step() ? version.column(0) : "";
    if (number != std::to_string(FileStore::SCHEMA_VERSION)) {
        throw StoreError("table store " + m_path + " has version " + number +
                         ", this program reads version " +
                         std::to_string(FileStore::SCHEMA_VERSION));
    }
}

void FileSnapshot::walk(StoreLoader &loader) {
    if (!m_db) {
        return;
    }
    try {
        read_tables(*m_db, loader);
    } catch (const SqliteError &e) {
        throw_store_error("read", e.code(), e.what());
    }
}

void FileSnapshot::throw_store_error(const std::string &action, int code,
                                     const std::string &reason) const {
    const int primary = code & 0xFF;
    if (primary == SQLITE_NOTADB) {
        throw StoreError(m_path + " is not a table store: not an SQLite database");
    }
    if (primary == SQLITE_CORRUPT) {
        throw StoreError("table store " + m_path + " is corrupt");
    }
    throw StoreError("cannot " + action + " table store " + m_path + ": " + reason);
}
