/*
 * Plays the server side of a connection from a script, so that a client can be tested against
 * exact replies, delays and broken connections. PeerScript collects the steps; ScriptedPeer
 * listens on a loopback port, accepts one client on a thread of its own, plays the steps in order
 * and notes what it received and what went wrong. That thread fills the report without a lock, so
 * finish() joins it before handing the report out. RefusingPort serves the opposite case, a port
 * on which nobody listens.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "line_client.h"

namespace tablekit_test {

PeerScript &PeerScript::expect(const std::string &line) {
    // The braces fill kind, bytes, delay and action in that order; each kind of step leaves the
    // fields it does not use empty.
    m_steps.push_back({Step::Kind::expect, line, {}, {}});
    return *this;
}

PeerScript &PeerScript::send(const std::string &bytes) {
    m_steps.push_back({Step::Kind::send, bytes, {}, {}});
    return *this;
}

PeerScript &PeerScript::send_pieces(const std::vector<std::string> &pieces,
                                    std::chrono::milliseconds pause_between) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Pauses go only between pieces: three pieces become send, pause, send, pause, send.
        if (i > 0) pause(pause_between);
        send(pieces[i]);
    }
    return *this;
}

PeerScript &PeerScript::exchange(const std::string &request, const std::string &reply) {
    return expect(request).send(reply);
}

PeerScript &PeerScript::pause(std::chrono::milliseconds delay) {
    m_steps.push_back({Step::Kind::pause, {}, delay, {}});
    return *this;
}

PeerScript &PeerScript::close() {
    m_steps.push_back({Step::Kind::close, {}, {}, {}});
    return *this;
}

PeerScript &PeerScript::half_close() {
    m_steps.push_back({Step::Kind::half_close, {}, {}, {}});
    return *this;
}

PeerScript &PeerScript::reset() {
    m_steps.push_back({Step::Kind::reset, {}, {}, {}});
    return *this;
}

PeerScript &PeerScript::call(std::function<void()> action) {
    m_steps.push_back({Step::Kind::call, {}, {}, std::move(action)});
    return *this;
}

std::vector<std::string> PeerScript::expected_lines() const {
    std::vector<std::string> lines;
    for (const Step &step : m_steps) {
        if (step.kind == Step::Kind::expect) lines.push_back(step.bytes);
    }
    return lines;
}

namespace {

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Binds a close-on-exec TCP socket to 127.0.0.1 on an ephemeral port and
// returns it with the port that the system chose.
int bind_loopback(std::string &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname() then overwrites the address with
    // the real one. Listening is left to the caller, since RefusingPort must not do it.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // The close() below may change errno, which throw_errno() reads.
        int error = errno;
        ::close(fd);
        errno = error;
        throw_errno("bind");
    }
    port = std::to_string(ntohs(address.sin_port));
    return fd;
}

bool send_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error; otherwise SIGPIPE could end the whole test process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string describe(const std::string &line) {
    std::string shown = "\"";
    for (char c : line) {
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return shown + "\" (" + std::to_string(line.size()) + " bytes)";
}

}  // namespace

ScriptedPeer::ScriptedPeer(PeerScript script, std::chrono::milliseconds step_limit)
    : m_script(std::move(script)), m_step_limit(step_limit) {
    m_listen_fd = bind_loopback(m_port);
    // The destructor does not run when the constructor throws, so each failure path closes the
    // descriptors opened so far.
    if (listen(m_listen_fd, 8) != 0) {
        ::close(m_listen_fd);
        throw_errno("listen");
    }
    m_wake_fd = eventfd(0, EFD_CLOEXEC);
    if (m_wake_fd < 0) {
        ::close(m_listen_fd);
        throw_errno("eventfd");
    }
    // Started last, because serve() uses both descriptors at once.
    m_thread = std::thread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
    finish();
    ::close(m_wake_fd);
    ::close(m_listen_fd);
}

// Wakes a peer that still waits for a client, but does not cut short a script that is already
// running: the join waits for its end. m_finished makes further calls, including the destructor's,
// return the same report without a second join, which would throw.
PeerReport ScriptedPeer::finish() {
    if (!m_finished) {
        uint64_t one = 1;
        ssize_t written = write(m_wake_fd, &one, sizeof one);
        (void)written;  // an eventfd write of 8 bytes cannot fail short of overflow
        m_thread.join();
        m_finished = true;
    }
    return m_report;
}

void ScriptedPeer::serve() {
    // The wait for a connection ends early when finish() says the client has
    // ended; a connection it made is then already in the listen queue.
    pollfd waits[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
    int polled;
    do {
        polled = poll(waits, 2, static_cast<int>(m_step_limit.count()));
    } while (polled < 0 && errno == EINTR);
    // Only the wake-up was seen, yet a connection may have been queued just after poll() looked at
    // the listening socket. A second poll with no waiting time catches it.
    if (polled > 0 && !(waits[0].revents & POLLIN)) {
        pollfd queued{m_listen_fd, POLLIN, 0};
        polled = poll(&queued, 1, 0);
    }
    if (polled <= 0) return;
    int fd = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        m_report.failures.push_back(std::string("accept: ") + std::strerror(errno));
        return;
    }
    m_report.connected = true;
    run_script(fd);
}

void ScriptedPeer::run_script(int fd) {
    using Kind = PeerScript::Step::Kind;
    LineReader reader(fd);
    std::string line;
    for (const PeerScript::Step &step : m_script.steps()) {
        // Once the connection is closed only pauses and actions still run.
        if (fd < 0 && step.kind != Kind::pause && step.kind != Kind::call) {
            m_report.failures.push_back("a step after the connection was closed");
            continue;
        }
        switch (step.kind) {
            case Kind::expect: {
                LineReader::Status status = reader.read_line(line, m_step_limit);
                // An unfinished line is recorded too, so the report shows what arrived before the
                // stream ended or the time ran out.
                if (status == LineReader::Status::line || !line.empty())
                    m_report.received.push_back(line);
                if (status == LineReader::Status::line && line == step.bytes) break;
                std::string got = status == LineReader::Status::line ? describe(line)
                                  : status == LineReader::Status::end_of_stream
                                      ? "end of stream after " + describe(line)
                                  : status == LineReader::Status::timed_out
                                      ? "nothing within the step limit"
                                      : "a read error";
                m_report.failures.push_back("expected " + describe(step.bytes) + ", received " +
                                            got);
                // The client waits for a reply that will not come: end it.
                ::close(fd);
                return;
            }
            case Kind::send:
                if (!send_all(fd, step.bytes)) {
                    m_report.failures.push_back("sending " + describe(step.bytes) +
                                                " failed: " + std::strerror(errno));
                }
                break;
            case Kind::pause:
                std::this_thread::sleep_for(step.delay);
                break;
            case Kind::call:
                // Runs on the peer's thread, so data shared with the test needs synchronisation,
                // and an exception that escapes ends the process.
                step.action();
                break;
            case Kind::half_close:
                // The client sees the end of the stream, while later expect steps can still read
                // what it sends.
                shutdown(fd, SHUT_WR);
                break;
            case Kind::reset: {
                // Lingering switched on with zero seconds makes close() send a reset instead of an
                // orderly end.
                linger abort_on_close{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
                ::close(fd);
                fd = -1;
                break;
            }
            case Kind::close:
                ::close(fd);
                fd = -1;
                break;
        }
    }
    if (fd < 0) return;
    // Record whatever the client sends after the script, up to its close.
    for (;;) {
        // The step limit starts anew for each line, so it bounds the silence between lines and not
        // the whole loop.
        LineReader::Status status = reader.read_line(line, m_step_limit);
        if (status == LineReader::Status::line || !line.empty()) m_report.received.push_back(line);
        if (status == LineReader::Status::timed_out) {
            m_report.failures.push_back("the client kept the connection open after the script");
        }
        if (status != LineReader::Status::line) break;
    }
    ::close(fd);
}

// The socket is bound but never listens, so connecting to the port is refused; keeping it open
// stops the system from giving the port to another program meanwhile.
RefusingPort::RefusingPort() { m_fd = bind_loopback(m_port); }

RefusingPort::~RefusingPort() { ::close(m_fd); }

}  // namespace tablekit_test
