// store_datum: writes one value into one cell of the table server.
//
//   store_datum <hostname> <port> <username> <table> <key> <value>
//
// Requests LOGIN, PUSH, SET, BYE, each after the previous one was answered
// with OK; no transaction. Writes nothing on standard output. Exit status 0
// on success, 1 on a usage error or any failure.

#include <cstdio>
#include <string>

#include "client.h"

namespace {

class StoreDatumClient final : public Client {
  public:
    StoreDatumClient(const std::string &hostname, const std::string &port,
                     const std::string &username, const std::string &table, const std::string &key,
                     const std::string &value)
        : Client(hostname, port, username), m_table(table), m_key(key), m_value(value) {}

  private:
    void execute() override {
        request_ok(Message(MessageType::PUSH, {m_value}));
        request_ok(Message(MessageType::SET, {m_table, m_key}));
        request_ok(Message(MessageType::BYE, {}));
    }

    std::string m_table;
    std::string m_key;
    std::string m_value;
};

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 7) {
        std::fputs("Usage: ./store_datum <hostname> <port> <username> <table> <key> <value>\n",
                   stderr);
        return 1;
    }
    StoreDatumClient client(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]);
    return client.run();
}
