// fetch_datum: prints the value of one cell of the table server on standard
// output.
//
//   fetch_datum <hostname> <port> <username> <table> <key>
//
// Requests LOGIN, GET, TOP, BYE; the value is written, with a newline, only
// after BYE has been answered, so a failed run prints nothing there. Exit
// status 0 on success, 1 on a usage error or any failure (including a value
// that could not be written to standard output).

#include <cstdio>
#include <stdexcept>
#include <string>

#include "client.h"

namespace {

class FetchDatumClient final : public Client {
  public:
    FetchDatumClient(const std::string &hostname, const std::string &port,
                     const std::string &username, const std::string &table, const std::string &key)
        : Client(hostname, port, username), m_table(table), m_key(key) {}

  private:
    // Throws as the Client operations do, and "failed to write to standard
    // output" when the value cannot be written and flushed.
    void execute() override {
        std::string line = fetch_cell(m_table, m_key);
        request_ok(Message(MessageType::BYE, {}));
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
            std::fflush(stdout) != 0) {
            throw std::runtime_error("failed to write to standard output");
        }
    }

    std::string m_table;
    std::string m_key;
};

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 6) {
        std::fputs("Usage: ./fetch_datum <hostname> <port> <username> <table> <key>\n", stderr);
        return 1;
    }
    FetchDatumClient client(argv[1], argv[2], argv[3], argv[4], argv[5]);
    return client.run();
}
