// What the PostgreSQL store and its statements (pg_store_ops.h) share: the
// schema's version and the store's failures.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

// The version of the layout that pg_store_ops.h describes.
constexpr int PG_SCHEMA_VERSION = 2;

// The first key of every table's advisory lock, "tkit" in ASCII, so that the
// store's locks cannot meet those of another program in the same database.
constexpr int PG_LOCK_SPACE = 0x746b6974;

// Reply texts of failures; a deadlock's is deadlock_text (store_result.h),
// as the server's own locks give it.
extern const char *const STORE_UNAVAILABLE;  // "store unavailable"
extern const char *const STORE_BUSY;         // "store busy": no connection before the deadline

// A refusal's text, which says so when the refusal ended the transaction:
// the client must know that what it sends next is outside one.
inline std::string rollback_text(const std::string &text, bool rolled_back) {
    return rolled_back ? text + "; transaction rolled back" : text;
}

// The refusal of a request whose wait for table outlasted its deadline.
inline std::string wait_timeout_text(const std::string &table, bool rolled_back) {
    return rollback_text("timed out waiting for table " + table, rolled_back);
}

// Where the store's lines for the server's log go: each line, and whether it
// tells of trouble (PostgreSQL out of reach, an outcome unknown) rather than
// of a recovery.
using PgLog = std::function<void(const std::string &line, bool trouble)>;

// The store cannot start: PostgreSQL unreachable, a bad URI, a schema of
// another version. The text names the target without its password.
class PgStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
