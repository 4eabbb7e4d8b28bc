// The wire protocols table_bench speaks: the table server's request lines, and Redis's inline
// commands or RESP arrays with their RESP replies. A Protocol turns the load generator's
// operations into request lines and parses replies; it touches no socket and keeps no state, so
// every thread shares one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class Expect { OK, DATA };

struct Request {
    std::string line;  // empty: the write-back of a bump, known once the read value is
    Expect expect = Expect::OK;
    int stack = 0;  // values the request leaves on the session's operand stack (+1, -1 or 0)
};

using Script = std::vector<Request>;

struct Reply {
    enum Kind { OK, DATA, BUSY, FAILED };
    Kind kind = FAILED;
    std::string text;  // DATA: the value; otherwise the reply as received
};

class Protocol {
  public:
    virtual ~Protocol() = default;
    // The first request of a connection, answered OK once the server holds the session: LOGIN, or
    // for Redis, which has no login here, PING.
    virtual std::string login(const std::string &user) const = 0;
    // The line that ends a session; its reply is OK and then the server closes.
    virtual std::string bye() const = 0;
    // Appends the requests that read one cell.
    virtual void fetch(const std::string &key, Script &script) const = 0;
    // Appends the requests that write one cell.
    virtual void store(const std::string &key, const std::string &value, Script &script) const = 0;
    // Appends the requests that read a cell and write it back plus one; the write's line is left
    // empty, for bumped() to fill in. Returns true when they form a transaction that the server
    // may refuse as busy.
    virtual bool bump(const std::string &key, Script &script) const = 0;
    virtual std::string bumped(const std::string &key, int64_t value) const = 0;
    // The request that drops one value from the session's operand stack.
    virtual Request pop() const = 0;
    // How long a value must be for store()'s request that carries it to take `line` bytes.
    virtual size_t value_room(const std::string &key, size_t line) const = 0;
    // Parses the reply at the front of data. Returns its length, or 0 while it is incomplete.
    // Throws std::runtime_error on bytes that are no reply.
    virtual size_t parse(const char *data, size_t size, Reply &reply) const = 0;
};

// The table server's protocol, with every cell in the one table, or with the keys spread over
// that many tables named after it (table0, table1, ...).
std::unique_ptr<Protocol> make_table_protocol(const std::string &table, int tables);
// Redis's GET and SET, a bump as a GET and a SET (Redis has no transaction with a read inside):
// inline commands, or with `arrays` RESP arrays of bulk strings.
std::unique_ptr<Protocol> make_redis_protocol(bool arrays);
