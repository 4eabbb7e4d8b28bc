// bump_datum: adds one to the signed 64-bit integer held in one cell of the
// table server.
//
//   bump_datum [-t] <hostname> <port> <username> <table> <key>
//
// Requests LOGIN, GET, TOP, PUSH, SET, BYE; with -t (only as the first of six
// arguments) BEGIN follows LOGIN and COMMIT precedes BYE. Writes nothing on
// standard output. Exit status 0 on success, 1 on a usage error or any failure.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "client.h"

namespace {

static_assert(sizeof(long long) == sizeof(int64_t), "strtoll must convert 64-bit values");

// Reads the leading decimal number of the text as std::stol does in base 10:
// leading white space, one optional sign, the longest run of digits; whatever
// follows is ignored. Throws "stol" when no digit follows the optional sign or
// the number is outside the signed 64-bit range.
int64_t leading_int64(const std::string &text) {
    const char *start = text.c_str();
    char *end = nullptr;
    errno = 0;
    long long number = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE) throw std::runtime_error("stol");
    return number;
}

class BumpDatumClient final : public Client {
  public:
    BumpDatumClient(const std::string &hostname, const std::string &port,
                    const std::string &username, const std::string &table, const std::string &key,
                    bool use_transaction)
        : Client(hostname, port, username),
          m_table(table),
          m_key(key),
          m_use_transaction(use_transaction) {}

  private:
    // Throws as the Client operations do, "stol" for a value that does not
    // convert, and "increment would overflow" for the largest 64-bit value,
    // which has no successor; PUSH is not sent in either case.
    void execute() override {
        if (m_use_transaction) request_ok(Message(MessageType::BEGIN, {}));
        int64_t number = leading_int64(fetch_cell(m_table, m_key));
        if (number == INT64_MAX) throw std::runtime_error("increment would overflow");
        request_ok(Message(MessageType::PUSH, {std::to_string(number + 1)}));
        request_ok(Message(MessageType::SET, {m_table, m_key}));
        if (m_use_transaction) request_ok(Message(MessageType::COMMIT, {}));
        request_ok(Message(MessageType::BYE, {}));
    }

    std::string m_table;
    std::string m_key;
    bool m_use_transaction;
};

}  // namespace

int main(int argc, char *argv[]) {
    bool use_transaction = argc == 7 && std::strcmp(argv[1], "-t") == 0;
    if (argc != 6 && !use_transaction) {
        std::fputs(
            "Usage: ./bump_datum [-t] <hostname> <port> <username> <table> <key>\n"
            "Options:\n"
            "  -t      execute the increment as a transaction\n",
            stderr);
        return 1;
    }
    char **operands = argv + (use_transaction ? 2 : 1);
    BumpDatumClient client(operands[0], operands[1], operands[2], operands[3], operands[4],
                           use_transaction);
    return client.run();
}
