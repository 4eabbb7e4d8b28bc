/*
 * Drives one TCP connection from a test and measures how much data is still on its way. Incoming
 * bytes pass through LineReader, which polls up to a deadline, gathers chunks in a buffer and cuts
 * lines from it, so reading the descriptor by another route would miss what is already buffered.
 * LineClient turns the reader's statuses into exceptions or a bool. The queue checks find the
 * peer's socket by its pair of ports in the kernel's TCP tables.
 */
#include "line_client.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tablekit_test {

// The deadline is fixed once, so bytes that trickle in without a newline cannot stretch the wait.
// The buffer is searched before the socket: with "a\nb\n" pending, two calls return "a\n" and
// "b\n" without polling. After a timeout the partial line stays buffered and a later call
// continues it.
LineReader::Status LineReader::read_line(std::string &line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t newline = m_pending.find('\n');
        if (newline != std::string::npos) {
            line = m_pending.substr(0, newline + 1);
            m_pending.erase(0, newline + 1);
            return Status::line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{m_fd, POLLIN, 0};
        // Past the deadline the timeout is 0, which still notices data that has arrived; a
        // negative value would make poll() wait without end.
        int polled = poll(&readable, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return Status::failed;
        if (polled == 0) return Status::timed_out;
        char chunk[4096];
        ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::failed;
        if (n == 0) {
            line = m_pending;
            m_pending.clear();
            return Status::end_of_stream;
        }
        m_pending.append(chunk, static_cast<size_t>(n));
    }
}

namespace {

int connect_loopback(const std::string &host, const std::string &port, int receive_buffer) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // With numeric host and port only, no name lookup can delay the test.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (code != 0) throw std::runtime_error("LineClient: " + std::string(gai_strerror(code)));
    int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    // Saved at once, because the calls before the throw may change errno.
    int error = errno;
    // Both options must precede connect(), since the handshake announces the segment size and
    // fixes the window scale.
    if (fd >= 0 && receive_buffer > 0) {
        // Small segments keep the peer's send buffer, which grows with them, small too.
        const int segment = 536;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        error = errno;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        throw std::runtime_error("LineClient: cannot connect to " + host + ":" + port + ": " +
                                 std::strerror(error));
    }
    return fd;
}

}  // namespace

LineClient::LineClient(const std::string &port, const std::string &host, int receive_buffer)
    : m_fd(connect_loopback(host, port, receive_buffer)), m_reader(m_fd) {}

LineClient::~LineClient() { close(m_fd); }

void LineClient::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the bytes, so done marks where the next one goes on.
        ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw std::runtime_error(std::string("LineClient: send: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

std::string LineClient::read_line(std::chrono::milliseconds limit) {
    std::string line;
    switch (m_reader.read_line(line, limit)) {
        case LineReader::Status::line:
            return line;
        case LineReader::Status::end_of_stream:
            throw std::runtime_error("LineClient: stream ended before a line, after \"" + line +
                                     "\"");
        case LineReader::Status::timed_out:
            throw std::runtime_error("LineClient: no line within the time limit");
        case LineReader::Status::failed:
            // Goes to the throw below, with errno still as poll() or recv() left it.
            break;
    }
    throw std::runtime_error(std::string("LineClient: read: ") + std::strerror(errno));
}

std::string LineClient::request(const std::string &line) {
    send(line + "\n");
    return read_line();
}

// Stray bytes before the end land in rest and give false. So does a reset by the peer, which the
// reader reports as a failed read.
bool LineClient::closed_by_peer(std::chrono::milliseconds limit) {
    std::string rest;
    return m_reader.read_line(rest, limit) == LineReader::Status::end_of_stream && rest.empty();
}

void LineClient::shutdown_write() { shutdown(m_fd, SHUT_WR); }

void LineClient::reset_on_close() {
    // With lingering on and a time of 0, close() discards unsent data and sends RST.
    const linger abort_on_close{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

namespace {

unsigned port_of(const sockaddr_storage &address) {
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

enum class Queue { transmit, receive };

// A queue of the socket whose local port is `local` and remote port `remote`,
// from /proc/net/tcp and tcp6; -1 when there is no such socket.
long socket_queue(unsigned local, unsigned remote, Queue queue) {
    // Connections of IPv6 sockets are listed in tcp6 only, even when they carry mapped IPv4
    // addresses, so both tables are searched.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state, queues;
            fields >> slot >> local_address >> remote_address >> state >> queues;
            // The port is the hexadecimal number after the last colon: 1F90 gives 8080.
            const auto port = [](const std::string &address) {
                return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
            };
            if (port(local_address) == local && port(remote_address) == remote) {
                // The field holds the transmit and receive queues in hexadecimal:
                // 00000010:00000000 means 16 bytes to send and none to read.
                const std::size_t colon = queues.find(':');
                const std::string field =
                    queue == Queue::transmit ? queues.substr(0, colon) : queues.substr(colon + 1);
                return std::stol(field, nullptr, 16);
            }
        }
    }
    return -1;
}

// Bytes sent on fd that the peer has not acknowledged yet; -1 when unknown.
struct Ports {
    unsigned mine;
    unsigned peer;
};

// The local and remote ports of the connected socket fd.
Ports ports_of(int fd) {
    sockaddr_storage mine{};
    sockaddr_storage peer{};
    socklen_t length = sizeof mine;
    getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &length);
    length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length);
    return {port_of(mine), port_of(peer)};
}

int unacknowledged(int fd) {
    int count = 0;
    return ioctl(fd, SIOCOUTQ, &count) == 0 ? count : -1;
}

}  // namespace

// The ports are swapped for the lookup, because the peer's local port is this side's remote one.
// Acknowledgement must be checked first: the other way round, bytes could enter the queue just
// after it was seen empty. An unknown value is -1, not 0, so it prolongs the wait up to the
// deadline instead of passing for success.
bool LineClient::wait_until_peer_read(std::chrono::milliseconds limit) {
    const Ports ports = ports_of(m_fd);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An empty receive queue alone may only mean that the bytes are still on
    // their way; once the peer has acknowledged them all, they are in that
    // queue or read.
    while (unacknowledged(m_fd) != 0 ||
           socket_queue(ports.peer, ports.mine, Queue::receive) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

long LineClient::bytes_unread() {
    const Ports ports = ports_of(m_fd);
    // The peer's queue is read before this side's, so bytes that move across in between are
    // counted twice rather than missed.
    const long sending = socket_queue(ports.peer, ports.mine, Queue::transmit);
    int received = 0;
    if (sending < 0 || ioctl(m_fd, FIONREAD, &received) != 0) {
        return -1;
    }
    return sending + received;
}

}  // namespace tablekit_test
