/*
 * Turns SQLite's C result codes into SqliteError exceptions and ties its handles to object
 * lifetimes. A statement is bound, then stepped by hand or through run(), and reset before it
 * takes new bindings. It refers to its SqliteDb for error texts, so the connection must outlive
 * it.
 */
#include "sqlite_handle.h"

SqliteError::SqliteError(const std::string &context, int code, const std::string &message)
    : std::runtime_error(context + ": " + message), m_code(code) {}

SqliteDb::SqliteDb(const std::string &path, int flags, const std::string &vfs) {
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX,
                                   vfs.empty() ? nullptr : vfs.c_str());
    if (rc != SQLITE_OK) {
        // A failed open may still hand out a handle that carries the message.
        const std::string text = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        // Closed here because the destructor does not run when the constructor throws; text was
        // copied first, since the message belongs to the handle.
        sqlite3_close(m_db);
        throw SqliteError("cannot open", rc, text);
    }
    sqlite3_extended_result_codes(m_db, 1);
}

SqliteDb::~SqliteDb() { sqlite3_close(m_db); }

void SqliteDb::exec(const std::string &sql) {
    const int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw SqliteError(sql, rc, message());
}

std::string SqliteDb::message() const { return sqlite3_errmsg(m_db); }

SqliteStatement::SqliteStatement(SqliteDb &db, const std::string &sql) : m_db(db) {
    const int rc = sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &m_statement, nullptr);
    if (rc != SQLITE_OK) throw SqliteError(sql, rc, db.message());
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(m_statement); }

void SqliteStatement::bind(int index, const std::string &text) {
    const int rc = sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_sql(m_statement), rc, m_db.message());
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Built before the reset, which may change the connection's message.
    const SqliteError error(sqlite3_sql(m_statement), rc, m_db.message());
    sqlite3_reset(m_statement);
    throw error;
}

void SqliteStatement::run() {
    while (step()) {
    }
    reset();
}

void SqliteStatement::reset() {
    sqlite3_reset(m_statement);
    // A reset alone keeps the old bindings; once cleared, a parameter not bound again is NULL.
    sqlite3_clear_bindings(m_statement);
}

std::string SqliteStatement::column(int index) const {
    std::string out;
    column_into(index, out);
    return out;
}

void SqliteStatement::column_into(int index, std::string &out) const {
    // Text first, then its length: the order sqlite3.h asks for.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, index));
    // A NULL column gives a null pointer and length 0, so out becomes empty; the explicit length
    // keeps zero bytes within the text.
    out.assign(text ? text : "",
               static_cast<std::size_t>(sqlite3_column_bytes(m_statement, index)));
}
