#include "client.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "message_serialization.h"

namespace {

// Room for the longest reply line, newline included, and its terminating NUL.
constexpr size_t REPLY_AREA_SIZE = MessageSerialization::MAX_ENCODED_LENGTH + 1;

// The server's text with every control byte (below 0x20, and DEL) shown as
// '?': on a terminal a carriage return or an escape sequence from a hostile
// server would otherwise rewrite the error line.
std::string printable(std::string text) {
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

}  // namespace

Client::Client(const std::string &hostname, const std::string &port, const std::string &username)
    : m_hostname(hostname), m_port(port), m_username(username), m_fd(-1), m_read_buffer() {}

Client::~Client() {
    if (m_fd >= 0) close(m_fd);
}

int Client::run() {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        connect_to_server();
        login();
        execute();
        return 0;
    } catch (const std::runtime_error &error) {
        // One write, so the line cannot interleave with other output.
        std::string line = "Error: ";
        line += error.what();
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }
}

void Client::connect_to_server() {
    // Otherwise a closed standard descriptor would become the socket, and the
    // value or the error line would go to the server.
    if (reserve_standard_fds() < 0) throw std::runtime_error("Could not connect to server");
    m_fd = open_clientfd(m_hostname.c_str(), m_port.c_str());
    if (m_fd < 0) throw std::runtime_error("Could not connect to server");
    rio_attach(&m_read_buffer, m_fd);
}

void Client::login() { request_ok(Message(MessageType::LOGIN, {m_username})); }

void Client::send_message(const Message &message) {
    std::string line;
    MessageSerialization::encode(message, line);
    if (rio_writen(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("failed to send GET message\n");
    }
}

void Client::receive_response(Message &message) {
    char line[REPLY_AREA_SIZE];
    ssize_t count = rio_readlineb(&m_read_buffer, line, sizeof line);
    if (count <= 0) throw std::runtime_error("failed to read response\n");
    // The reply ends at its first NUL byte, so a NUL inside a line leaves it
    // without its newline and it fails to decode.
    std::string text(line, strnlen(line, static_cast<size_t>(count)));
    try {
        MessageSerialization::decode(text, message);
    } catch (const InvalidMessage &) {
        throw std::runtime_error("response was invalid");
    }
}

void Client::expect_ok() {
    Message reply;
    receive_response(reply);
    if (reply.get_message_type() != MessageType::OK) throw_response_error(reply);
}

void Client::request_ok(const Message &request) {
    send_message(request);
    expect_ok();
}

std::string Client::fetch_cell(const std::string &table, const std::string &key) {
    request_ok(Message(MessageType::GET, {table, key}));
    send_message(Message(MessageType::TOP, {}));
    Message reply;
    receive_response(reply);
    if (reply.get_message_type() != MessageType::DATA) throw_response_error(reply);
    return reply.fetch_datum();
}

void Client::throw_response_error(const Message &message) {
    MessageType type = message.get_message_type();
    if (type == MessageType::ERROR || type == MessageType::FAILED) {
        throw std::runtime_error(printable(message.get_quoted_text()));
    }
    throw std::runtime_error("Unexpected response");
}
