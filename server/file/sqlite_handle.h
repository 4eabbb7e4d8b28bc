// SqliteDb and SqliteStatement: owners of an SQLite connection and of a
// prepared statement, so that every exit path finalises and closes them.
//
// Threads: an object may be used by one thread at a time; handing it to
// another thread needs a happens-before edge (a mutex or a thread start).
// The connections are opened without SQLite's own mutexes for that reason.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

// A failed SQLite call: what() is the caller's context and SQLite's message,
// code() the extended result code.
class SqliteError : public std::runtime_error {
  public:
    SqliteError(const std::string &context, int code, const std::string &message);
    int code() const { return m_code; }

  private:
    int m_code;
};

class SqliteDb {
  public:
    // Opens path with the flags of sqlite3_open_v2 through the VFS called
    // vfs (the default one when empty). Throws SqliteError.
    SqliteDb(const std::string &path, int flags, const std::string &vfs);
    ~SqliteDb();
    SqliteDb(const SqliteDb &) = delete;
    SqliteDb &operator=(const SqliteDb &) = delete;

    sqlite3 *get() const { return m_db; }
    // Runs one or more statements that return no rows. Throws SqliteError.
    void exec(const std::string &sql);
    // The connection's last error message.
    std::string message() const;

  private:
    sqlite3 *m_db = nullptr;
};

class SqliteStatement {
  public:
    // Prepares one statement of sql. Throws SqliteError.
    SqliteStatement(SqliteDb &db, const std::string &sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // Binds the exact bytes of text to the one-based parameter index, as
    // TEXT; SQLite keeps its own copy. Throws SqliteError.
    void bind(int index, const std::string &text);
    // Steps once: true when a row is ready, false when the statement is done.
    // Throws SqliteError.
    bool step();
    // Steps to the end of a statement that returns no rows, then resets it
    // for the next use. Throws SqliteError.
    void run();
    // Makes the statement ready to run again with new bindings.
    void reset();
    // The exact bytes of column index (zero-based) of the current row.
    std::string column(int index) const;
    // Assigns the exact bytes of column index of the current row to out,
    // reusing its storage.
    void column_into(int index, std::string &out) const;

  private:
    SqliteDb &m_db;
    sqlite3_stmt *m_statement = nullptr;
};
