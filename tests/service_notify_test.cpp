// table_server under a service manager that waits for it (systemd's
// Type=notify): the states it sends to the socket that NOTIFY_SOCKET names,
// and when.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "line_client.h"
#include "process_runner.h"
#include "server_fixture.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::ChildProcess;
using tablekit_test::LineClient;
using tablekit_test::ProcessOptions;
using tablekit_test::ProcessResult;
using tablekit_test::server_command;
using tablekit_test::TempDir;

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int unix_datagram_socket() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    return fd;
}

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The service manager's end: a Unix datagram socket bound at a path, as
// systemd's notification socket is.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string &path) : m_path(path), m_fd(unix_datagram_socket()) {
        const sockaddr_un address = unix_address(path);
        if (bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            close(m_fd);
            throw_errno("bind " + path);
        }
    }
    ~NotifySocket() { close(m_fd); }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    const std::string &path() const { return m_path; }

    // Queues datagrams to the socket until its queue is full and returns how
    // many: a sender's next datagram then waits until the test reads.
    int fill() const {
        const int fd = unix_datagram_socket();
        const sockaddr_un address = unix_address(m_path);
        int count = 0;
        while (sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&address),
                      sizeof address) == 1) {
            ++count;
        }
        const int error = errno;
        close(fd);
        if (error != EAGAIN) {
            errno = error;
            throw_errno("sendto " + m_path);
        }
        return count;
    }

    // The next datagram. Throws std::runtime_error when none comes within the limit.
    std::string receive(std::chrono::milliseconds limit = 10s) const {
        pollfd ready{m_fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(limit.count()));
        if (polled < 0) throw_errno("poll");
        if (polled == 0) throw std::runtime_error("no datagram within the limit");
        char text[256];
        const ssize_t got = recv(m_fd, text, sizeof text, 0);
        if (got < 0) throw_errno("recv");
        return std::string(text, static_cast<std::size_t>(got));
    }

    // True when a datagram waits to be read.
    bool has_more() const {
        pollfd ready{m_fd, POLLIN, 0};
        return poll(&ready, 1, 0) == 1;
    }

  private:
    const std::string m_path;
    const int m_fd;
};

ProcessOptions with_notify_socket(const std::string &path) {
    ProcessOptions options;
    options.environment = {"NOTIFY_SOCKET=" + path};
    options.time_limit = 90s;
    return options;
}

// The port of a "table_server: listening on ADDRESS:PORT\n" line.
std::string announced_port(const std::string &out) {
    const std::string prefix = "table_server: listening on 127.0.0.1:";
    if (out.rfind(prefix, 0) != 0 || out.back() != '\n') return "";
    return out.substr(prefix.size(), out.size() - prefix.size() - 1);
}

// The server's READY=1 is held up in its send by a full queue, so the test
// sees the server as it is when it tells the manager it is ready.
TEST(ServiceNotify, ReadyOnlyOnceThePortAcceptsAndStoppingWhenItStops) {
    TempDir dir;
    NotifySocket manager(dir.file("notify"));
    const int queued = manager.fill();
    ChildProcess server(server_command({"-d", dir.file("tables.db")}),
                        with_notify_socket(manager.path()));
    ASSERT_TRUE(tablekit_test::wait_until_at_rest(server.pid(), 30s));

    const std::string port = announced_port(server.output_so_far());
    ASSERT_NE(port, "") << "ready before announcing a port: " << server.output_so_far();
    LineClient early(port);  // connects while the server still waits to send READY=1
    for (int i = 0; i < queued; ++i) {
        ASSERT_EQ(manager.receive(), "x");
    }
    EXPECT_EQ(manager.receive(), "READY=1");
    EXPECT_EQ(early.request("LOGIN u1"), "OK\n");
    EXPECT_FALSE(manager.has_more());

    server.send_signal(SIGTERM);
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    const ProcessResult result = server.wait();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
    EXPECT_FALSE(manager.has_more());
}

// A manager that cannot be told is named on the log; the server serves all the same.
TEST(ServiceNotify, UnreachableManagerIsLoggedAndTheServerServes) {
    TempDir dir;
    ChildProcess server(server_command({}), with_notify_socket(dir.file("nobody")));
    ASSERT_TRUE(server.wait_for_output("\n", 10s)) << server.errors_so_far();
    const std::string port = announced_port(server.output_so_far());
    ASSERT_NE(port, "") << server.output_so_far();
    EXPECT_EQ(LineClient(port).request("LOGIN u1"), "OK\n");

    server.send_signal(SIGTERM);
    const ProcessResult result = server.wait();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
    for (const char *state : {"READY=1", "STOPPING=1"}) {
        const std::string line = std::string("table_server: cannot tell the service manager ") +
                                 state + ": " + std::strerror(ENOENT) + "\n";
        EXPECT_NE(result.err.find(line), std::string::npos) << state << " in " << result.err;
    }
}

}  // namespace
