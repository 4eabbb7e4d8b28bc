// The connection routines on loopback: connecting, the walk over several
// addresses, refused and unresolvable ports, and the listening socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "descriptor_pair.h"
#include "sysutil.h"

namespace {

using tablekit_test::BODY_RETURNED_STATUS;
using tablekit_test::Fd;
using tablekit_test::ProcessResult;
using tablekit_test::run_in_child;

// The lowest free descriptor number: equal before and after a call when the
// call left no descriptor open.
int lowest_free_descriptor() {
    int fd = dup(0);
    close(fd);
    return fd;
}

int port_of(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

int family_of(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);
    return address.ss_family;
}

// A TCP socket bound to the loopback address of the family on port (0 picks
// one), listening or, to make a port that refuses connections, not.
Fd bound_loopback(int family, int port, bool listening) {
    Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_GE(fd.get(), 0);
    int on = 1;
    if (family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = in6addr_loopback;
        length = sizeof *in6;
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), length) < 0) return Fd();
    if (listening && listen(fd.get(), 8) < 0) return Fd();
    return fd;
}

// Runs the call in a child so its standard error can be checked; the child
// prints the result on standard output.
ProcessResult result_in_child(const std::function<int()> &call) {
    return run_in_child([&] { std::printf("%d\n", call()); });
}

TEST(OpenClientfd, ConnectsToAListeningLoopbackPort) {
    Fd listener = bound_loopback(AF_INET, 0, true);
    const std::string port = std::to_string(port_of(listener.get()));
    const int free_before = lowest_free_descriptor();
    Fd client(open_clientfd("127.0.0.1", port.c_str()));
    ASSERT_GE(client.get(), 0);
    EXPECT_EQ(client.get(), free_before) << "a failed attempt's socket was left open";
    Fd accepted(accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);
    ASSERT_EQ(write(client.get(), "hi", 2), 2);
    char buf[2];
    ASSERT_EQ(read(accepted.get(), buf, 2), 2);
}

TEST(OpenClientfd, RefusedPortGivesMinusOneSilentlyAndLeaksNothing) {
    Fd refusing = bound_loopback(AF_INET, 0, false);
    const std::string port = std::to_string(port_of(refusing.get()));
    const int free_before = lowest_free_descriptor();
    ProcessResult result = result_in_child([&] {
        int fd = open_clientfd("127.0.0.1", port.c_str());
        std::printf("errno %s, ", std::strerror(errno));
        return fd;
    });
    EXPECT_EQ(result.out, std::string("errno ") + std::strerror(ECONNREFUSED) + ", -1\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(open_clientfd("127.0.0.1", port.c_str()), -1);
    EXPECT_EQ(lowest_free_descriptor(), free_before);
}

// Only decimal digits with a value in range are a port: the resolver alone
// would take a sign or white space and reduce 99999 modulo 65536. Every other
// text fails as a resolution failure with the text for EAI_SERVICE.
TEST(ConnectionRoutines, PortThatIsNotDecimalDigitsInRangeFailsResolutionWithOneLine) {
    const std::string reason = gai_strerror(EAI_SERVICE);
    const std::vector<std::string> never_ports = {
        "http", "", "65536", "99999", "4294967376", "+80", "-1", " 80", "80 ", "0x50", "8O",
    };
    for (const std::string &port : never_ports) {
        SCOPED_TRACE("port \"" + port + "\"");
        ProcessResult client =
            result_in_child([&] { return open_clientfd("127.0.0.1", port.c_str()); });
        EXPECT_EQ(client.out, "-2\n");
        EXPECT_EQ(client.err, "getaddrinfo failed (127.0.0.1:" + port + "): " + reason + "\n");
        ProcessResult listener = result_in_child([&] { return open_listenfd(port.c_str()); });
        EXPECT_EQ(listener.out, "-2\n");
        EXPECT_EQ(listener.err, "getaddrinfo failed (port " + port + "): " + reason + "\n");
    }
    // Port 0 means any free port to a listener, but no server is reached there.
    ProcessResult zero = result_in_child([] { return open_clientfd("127.0.0.1", "0"); });
    EXPECT_EQ(zero.out, "-2\n");
    EXPECT_EQ(zero.err, "getaddrinfo failed (127.0.0.1:0): " + reason + "\n");
}

TEST(ConnectionRoutines, LeadingZerosStillNameThePort) {
    Fd listener(open_listenfd("00000"));
    ASSERT_GE(listener.get(), 0);
    const std::string port = "00" + std::to_string(port_of(listener.get()));
    Fd client(
        open_clientfd(family_of(listener.get()) == AF_INET6 ? "::1" : "127.0.0.1", port.c_str()));
    EXPECT_GE(client.get(), 0);
}

// Resolves name as open_clientfd does and returns the families in order.
std::vector<int> resolved_families(const char *name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo *list = nullptr;
    std::vector<int> families;
    if (getaddrinfo(name, "1", &hints, &list) != 0) return families;
    for (addrinfo *entry = list; entry != nullptr; entry = entry->ai_next)
        families.push_back(entry->ai_family);
    freeaddrinfo(list);
    return families;
}

TEST(OpenClientfd, TriesTheNextAddressWhenTheFirstRefuses) {
    // Needs a name that resolves to both loopback addresses; /etc/hosts
    // decides whether "localhost" does.
    const char *name = "localhost";
    const std::vector<int> families = resolved_families(name);
    if (families.size() < 2 || families[0] == families[1]) {
        GTEST_SKIP() << "\"" << name << "\" does not resolve to both 127.0.0.1 and ::1 here";
    }
    for (int listening_index : {1, 0}) {
        SCOPED_TRACE("listening on address " + std::to_string(listening_index));
        const int listening_family = families[static_cast<size_t>(listening_index)];
        const int other_family = families[static_cast<size_t>(1 - listening_index)];
        Fd listener = bound_loopback(listening_family, 0, true);
        ASSERT_GE(listener.get(), 0);
        const int port = port_of(listener.get());
        // Hold the same port number on the other family without listening,
        // so that address refuses instead of reaching some other program.
        Fd refusing = bound_loopback(other_family, port, false);
        ASSERT_GE(refusing.get(), 0) << "port " << port << " is taken on the other family";
        const int free_before = lowest_free_descriptor();
        Fd client(open_clientfd(name, std::to_string(port).c_str()));
        ASSERT_GE(client.get(), 0);
        EXPECT_EQ(client.get(), free_before) << "the refused attempt's socket was not closed";
        EXPECT_EQ(family_of(client.get()), listening_family);
        Fd accepted(accept(listener.get(), nullptr, nullptr));
        EXPECT_GE(accepted.get(), 0);
    }
}

TEST(OpenListenfd, ListensOnTheFirstWildcardAddress) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    ASSERT_EQ(getaddrinfo(nullptr, "0", &hints, &list), 0);
    const int first_family = list->ai_family;
    freeaddrinfo(list);

    Fd listener(open_listenfd("0"));
    ASSERT_GE(listener.get(), 0);
    EXPECT_EQ(family_of(listener.get()), first_family);
    int accepting = 0;
    int reuse = 0;
    socklen_t length = sizeof accepting;
    getsockopt(listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length);
    getsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
    EXPECT_EQ(accepting, 1);
    EXPECT_EQ(reuse, 1);
    const std::string port = std::to_string(port_of(listener.get()));
    Fd client(open_clientfd(first_family == AF_INET6 ? "::1" : "127.0.0.1", port.c_str()));
    EXPECT_GE(client.get(), 0);
}

TEST(OpenListenfd, PortInUseGivesMinusOneSilentlyAndLeaksNothing) {
    Fd first(open_listenfd("0"));
    ASSERT_GE(first.get(), 0);
    const std::string port = std::to_string(port_of(first.get()));
    const int free_before = lowest_free_descriptor();
    ProcessResult result = result_in_child([&] { return open_listenfd(port.c_str()); });
    EXPECT_EQ(result.out, "-1\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(open_listenfd(port.c_str()), -1);
    EXPECT_EQ(lowest_free_descriptor(), free_before);
}

// In a child, whose standard descriptors the test may close. The child's
// findings travel in its exit status, since its output is closed.
TEST(ReserveStandardFds, OpensEachClosedOneAgainstItsUseAndKeepsOpenOnes) {
    ProcessResult result = run_in_child([] {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        if (reserve_standard_fds() != 0) throw std::runtime_error("reserve failed");
        char byte = 'x';
        if ((fcntl(STDIN_FILENO, F_GETFL) & O_ACCMODE) != O_WRONLY ||
            (fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) != O_RDONLY) {
            throw std::runtime_error("wrong modes");
        }
        if (read(STDIN_FILENO, &byte, 1) != -1 || errno != EBADF ||
            write(STDOUT_FILENO, &byte, 1) != -1 || errno != EBADF) {
            throw std::runtime_error("standard I/O did not fail with EBADF");
        }
        // Standard error was open and stays the capture file.
        if ((fcntl(STDERR_FILENO, F_GETFL) & O_ACCMODE) == O_RDONLY) {
            throw std::runtime_error("an open descriptor was replaced");
        }
        Fd next(socket(AF_INET, SOCK_STREAM, 0));
        if (next.get() <= STDERR_FILENO)
            throw std::runtime_error("a socket took a standard number");
    });
    EXPECT_EQ(result.exit_status, BODY_RETURNED_STATUS) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST(CheckedConnectionRoutines, ReportBothFailureKindsAndExitWithOne) {
    Fd refusing = bound_loopback(AF_INET, 0, false);
    const std::string port = std::to_string(port_of(refusing.get()));
    ProcessResult refused = run_in_child([&] { Open_clientfd("127.0.0.1", port.c_str()); });
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err,
              std::string("Open_clientfd error: ") + std::strerror(ECONNREFUSED) + "\n");

    // After a resolution failure the wrapper's line carries whatever errno held.
    ProcessResult unresolved = run_in_child([] { Open_clientfd("127.0.0.1", "http"); });
    EXPECT_EQ(unresolved.exit_status, 1);
    const std::string first_line =
        std::string("getaddrinfo failed (127.0.0.1:http): ") + gai_strerror(EAI_SERVICE) + "\n";
    EXPECT_EQ(unresolved.err.substr(0, first_line.size()), first_line);
    EXPECT_EQ(unresolved.err.substr(first_line.size(), 21), "Open_clientfd error: ");
    EXPECT_EQ(std::count(unresolved.err.begin(), unresolved.err.end(), '\n'), 2);

    ProcessResult listen_failed = run_in_child([] { Open_listenfd("http"); });
    EXPECT_EQ(listen_failed.exit_status, 1);
    EXPECT_NE(listen_failed.err.find("\nOpen_listenfd error: "), std::string::npos)
        << listen_failed.err;

    ProcessResult listening = run_in_child([] { std::printf("%d\n", Open_listenfd("0") >= 0); });
    EXPECT_EQ(listening.exit_status, BODY_RETURNED_STATUS);
    EXPECT_EQ(listening.out, "1\n");
}

}  // namespace
