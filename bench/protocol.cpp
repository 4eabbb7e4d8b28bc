#include "protocol.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace {

// Longest reply line either protocol sends; past it the bytes are not a reply.
constexpr size_t MAX_LINE = 64 * 1024;

// The length of the line at the front of data up to its terminator (excluded), or npos.
size_t line_length(const char *data, size_t size, const char *terminator) {
    size_t terminator_size = std::strlen(terminator);
    for (size_t i = 0; i + terminator_size <= size; ++i) {
        if (std::memcmp(data + i, terminator, terminator_size) == 0) {
            return i;
        }
    }
    if (size > MAX_LINE) {
        throw std::runtime_error("reply line too long");
    }
    return std::string::npos;
}

class TableProtocol : public Protocol {
  public:
    TableProtocol(std::string table, int tables) : m_table(std::move(table)), m_tables(tables) {}

    std::string login(const std::string &user) const override { return "LOGIN " + user + "\n"; }
    std::string bye() const override { return "BYE\n"; }

    // GET pushes the value onto the session's stack and TOP only reads it, so a fetch ends with
    // POP: without it a long-lived connection fills the server's bounded stack.
    void fetch(const std::string &key, Script &script) const override {
        script.push_back({"GET " + cell(key), Expect::OK, 1});
        script.push_back({"TOP\n", Expect::DATA, 0});
        script.push_back(pop());
    }

    void store(const std::string &key, const std::string &value, Script &script) const override {
        script.push_back({"PUSH " + value + "\n", Expect::OK, 1});
        script.push_back({"SET " + cell(key), Expect::OK, -1});
    }

    bool bump(const std::string &key, Script &script) const override {
        script.push_back({"BEGIN\n", Expect::OK, 0});
        fetch(key, script);
        script.push_back({"", Expect::OK, 1});
        script.push_back({"SET " + cell(key), Expect::OK, -1});
        script.push_back({"COMMIT\n", Expect::OK, 0});
        return true;
    }

    std::string bumped(const std::string &, int64_t value) const override {
        return "PUSH " + std::to_string(value + 1) + "\n";
    }

    Request pop() const override { return {"POP\n", Expect::OK, -1}; }

    size_t value_room(const std::string &, size_t line) const override {
        return line - std::strlen("PUSH \n");
    }

    size_t parse(const char *data, size_t size, Reply &reply) const override {
        size_t length = line_length(data, size, "\n");
        if (length == std::string::npos) {
            return 0;
        }
        std::string line(data, length);
        if (line == "OK") {
            reply = {Reply::OK, line};
        } else if (line.compare(0, 5, "DATA ") == 0) {
            reply = {Reply::DATA, line.substr(5)};
        } else if (line.compare(0, 7, "FAILED ") == 0 && line.find("busy") != std::string::npos) {
            reply = {Reply::BUSY, line};
        } else {
            reply = {Reply::FAILED, line};
        }
        return length + 1;
    }

  private:
    // Key k<i> lives in table <table><i mod tables> when the keys are spread over several.
    std::string cell(const std::string &key) const {
        if (m_tables == 1) {
            return m_table + " " + key + "\n";
        }
        long long index = std::strtoll(key.c_str() + 1, nullptr, 10);
        return m_table + std::to_string(index % m_tables) + " " + key + "\n";
    }

    std::string m_table;
    int m_tables;
};

class RedisProtocol : public Protocol {
  public:
    explicit RedisProtocol(bool arrays) : m_arrays(arrays) {}

    std::string login(const std::string &) const override { return "PING\r\n"; }
    std::string bye() const override { return "QUIT\r\n"; }

    void fetch(const std::string &key, Script &script) const override {
        script.push_back({command({"GET", key}), Expect::DATA, 0});
    }

    void store(const std::string &key, const std::string &value, Script &script) const override {
        script.push_back({command({"SET", key, value}), Expect::OK, 0});
    }

    bool bump(const std::string &key, Script &script) const override {
        fetch(key, script);
        script.push_back({"", Expect::OK, 0});
        return false;
    }

    std::string bumped(const std::string &key, int64_t value) const override {
        return command({"SET", key, std::to_string(value + 1)});
    }

    Request pop() const override { throw std::logic_error("Redis has no operand stack"); }

    size_t value_room(const std::string &key, size_t line) const override {
        // An array's value carries its length in decimal, so try the value's lengths downwards
        // from the inline room until the command fits.
        size_t room = line - std::strlen("SET  \r\n") - key.size();
        while (room > 0 && command({"SET", key, std::string(room, '0')}).size() > line) {
            --room;
        }
        return room;
    }

    // Simple strings (+), errors (-), integers (:) and bulk strings ($, $-1 for none).
    size_t parse(const char *data, size_t size, Reply &reply) const override {
        size_t length = line_length(data, size, "\r\n");
        if (length == std::string::npos) {
            return 0;
        }
        if (length == 0) {
            throw std::runtime_error("empty reply line");
        }
        std::string rest(data + 1, length - 1);
        switch (data[0]) {
            case '+':
                reply = {Reply::OK, rest};
                return length + 2;
            case '-':
                reply = {Reply::FAILED, std::string(data, length)};
                return length + 2;
            case ':':
                reply = {Reply::DATA, rest};
                return length + 2;
            case '$':
                return parse_bulk(data, size, length, std::strtoll(rest.c_str(), nullptr, 10),
                                  reply);
            default:
                throw std::runtime_error("not a reply: " + std::string(data, length));
        }
    }

  private:
    // The command as an inline line, or as an array of bulk strings as Redis's own clients send
    // it, whose values Redis takes without scanning them for spaces.
    std::string command(std::initializer_list<std::string> words) const {
        std::string line;
        if (!m_arrays) {
            for (const std::string &word : words) {
                line += (line.empty() ? "" : " ") + word;
            }
            return line + "\r\n";
        }
        line = "*" + std::to_string(words.size()) + "\r\n";
        for (const std::string &word : words) {
            line += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
        }
        return line;
    }

    static size_t parse_bulk(const char *data, size_t size, size_t header, long long bytes,
                             Reply &reply) {
        if (bytes < 0) {
            reply = {Reply::DATA, ""};
            return header + 2;
        }
        size_t total = header + 2 + static_cast<size_t>(bytes) + 2;
        if (size < total) {
            return 0;
        }
        reply = {Reply::DATA, std::string(data + header + 2, static_cast<size_t>(bytes))};
        return total;
    }

    bool m_arrays;
};

}  // namespace

std::unique_ptr<Protocol> make_table_protocol(const std::string &table, int tables) {
    return std::make_unique<TableProtocol>(table, tables);
}

std::unique_ptr<Protocol> make_redis_protocol(bool arrays) {
    return std::make_unique<RedisProtocol>(arrays);
}
