#include "load_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace {

uint64_t next_random(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::string key_name(int64_t key) { return "k" + std::to_string(key); }

// Prints the server's resident and peak resident set sizes as reported by the kernel.
void print_server_memory(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0) {
            std::printf("server_%s\n", line.c_str());
        }
    }
}

constexpr int MAX_CONNECTING = 256;  // more pending connects than this overflow the listen queue

}  // namespace

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
void Worker::fail(const std::string &what) {
    if (!m_shared.failed.exchange(true)) {
        std::fprintf(stderr, "table_bench: %s\n", what.c_str());
    }
}

void Worker::start_connect(size_t index) {
    Connection &c = m_connections[index];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
        fail(std::string("socket: ") + std::strerror(errno));
        return;
    }
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_options.port);
    if (inet_pton(AF_INET, m_options.host.c_str(), &address.sin_addr) != 1) {
        fail("host must be a dotted IPv4 address");
        return;
    }
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        fail(std::string("connect: ") + std::strerror(errno));
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = index;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &event);
    ++m_connecting;
    ++m_open;
}

bool Worker::take_budget(size_t requests) {
    int64_t deadline = m_shared.deadline_ns.load(std::memory_order_relaxed);
    if (deadline != 0 && now_ns() >= deadline) {
        return false;
    }
    if (m_options.requests == 0) {
        return true;
    }
    return m_shared.budget.fetch_sub(static_cast<int64_t>(requests)) > 0;
}

void Worker::begin_next(Connection &c) {
    c.script.clear();
    c.step = 0;
    const std::string &t = m_options.table;
    if (m_options.mix == Mix::FILL) {
        int64_t key = m_shared.next_fill_key.fetch_add(1);
        if (key < m_options.keys) {
            c.script.push_back({"PUSH " + std::to_string(key) + "\n", Expect::OK});
            c.script.push_back({"SET " + t + " " + key_name(key) + "\n", Expect::OK});
        }
    } else if (m_options.mix == Mix::ONCE) {
        if (!c.holding) {
            c.script.push_back(
                {"GET " + t + " " +
                     key_name(static_cast<int64_t>(next_random(c.rng) %
                                                   static_cast<uint64_t>(m_options.keys))) +
                     "\n",
                 Expect::OK});
            c.script.push_back({"TOP\n", Expect::DATA});
            c.script.push_back({"POP\n", Expect::OK});
        }
    } else {
        Mix mix = m_options.mix;
        if (mix == Mix::MIX) {
            uint64_t roll = next_random(c.rng) % 100;
            mix = roll < 80 ? Mix::FETCH : roll < 95 ? Mix::STORE : Mix::BUMP;
        }
        int64_t key =
            static_cast<int64_t>(next_random(c.rng) % static_cast<uint64_t>(m_options.keys));
        std::string cell = t + " " + key_name(key) + "\n";
        switch (mix) {
            case Mix::FETCH:
                c.script.push_back({"GET " + cell, Expect::OK});
                c.script.push_back({"TOP\n", Expect::DATA});
                c.script.push_back({"POP\n", Expect::OK});
                break;
            case Mix::STORE:
                c.script.push_back(
                    {"PUSH " + std::to_string(next_random(c.rng) % 1000000) + "\n", Expect::OK});
                c.script.push_back({"SET " + cell, Expect::OK});
                break;
            default:
                c.script.push_back({"BEGIN\n", Expect::OK});
                c.script.push_back({"GET " + cell, Expect::OK});
                c.script.push_back({"TOP\n", Expect::DATA});
                c.script.push_back({"POP\n", Expect::OK});
                // The PUSH is written once the TOP reply gives the value.
                c.script.push_back({"", Expect::OK});
                c.script.push_back({"SET " + cell, Expect::OK});
                c.script.push_back({"COMMIT\n", Expect::OK});
                break;
        }
        if (!take_budget(c.script.size())) {
            c.script.clear();
        }
    }
    if (c.script.empty()) {
        if (m_options.mix == Mix::ONCE) {
            return;  // held open until every connection has been served
        }
        c.closing = true;
        send(c, "BYE\n");
        return;
    }
    c.measuring = true;
    send(c, c.script[0].line);
}

void Worker::send(Connection &c, const std::string &line) {
    c.pending = line;
    c.sent_ns = now_ns();
    flush(c);
}

void Worker::flush(Connection &c) {
    while (!c.pending.empty()) {
        ssize_t n = write(c.fd, c.pending.data(), c.pending.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                return;  // EPOLLOUT resumes it
            }
            fail(std::string("write: ") + std::strerror(errno));
            finish(c);
            return;
        }
        c.pending.erase(0, static_cast<size_t>(n));
    }
}

void Worker::finish(Connection &c) {
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
        --m_open;
    }
}

void Worker::on_line(Connection &c, const std::string &line) {
    int64_t now = now_ns();
    bool ok = line == "OK";
    bool data = line.size() > 5 && line.compare(0, 5, "DATA ") == 0;
    if (!c.logged_in) {
        if (!ok) {
            fail("LOGIN answered with " + line);
            finish(c);
            return;
        }
        c.logged_in = true;
        m_shared.logged_in.fetch_add(1);
        return;  // requests start once every connection is logged in
    }
    if (c.closing) {
        if (!ok) {
            fail("BYE answered with " + line);
        }
        finish(c);
        return;
    }
    const Request &request = c.script[c.step];
    if ((request.expect == Expect::OK && !ok) || (request.expect == Expect::DATA && !data)) {
        bool rolled_back = c.script[0].line == "BEGIN\n" && line.compare(0, 7, "FAILED ") == 0 &&
                           line.find("busy") != std::string::npos;
        if (!rolled_back) {
            fail("'" + request.line.substr(0, request.line.size() - 1) + "' answered with " + line);
            finish(c);
            return;
        }
        m_shared.rolled_back.fetch_add(1);
        c.script.assign(static_cast<size_t>(c.depth), Request{"POP\n", Expect::OK});
        c.step = 0;
        if (c.script.empty()) {
            begin_next(c);
        } else {
            send(c, c.script[0].line);
        }
        return;
    }
    const std::string &sent = request.line;
    if (sent.compare(0, 4, "GET ") == 0 || sent.compare(0, 5, "PUSH ") == 0) {
        ++c.depth;
    } else if (sent.compare(0, 4, "SET ") == 0 || sent == "POP\n") {
        --c.depth;
    } else if (data) {
        c.bump_value = std::strtoll(line.c_str() + 5, nullptr, 10);
    }
    if (c.measuring) {
        int64_t latency = now - c.sent_ns;
        m_latencies.push_back(static_cast<uint32_t>(std::min<int64_t>(latency, UINT32_MAX)));
        ++m_requests;
        m_last_reply_ns = now;
    }
    ++c.step;
    if (c.step == c.script.size()) {
        if (m_options.mix == Mix::ONCE) {
            c.holding = true;
            m_shared.served.fetch_add(1);
        }
        begin_next(c);
        return;
    }
    Request &next = c.script[c.step];
    if (next.line.empty()) {  // the bump's PUSH: the value read, plus one
        next.line = "PUSH " + std::to_string(c.bump_value + 1) + "\n";
    }
    send(c, next.line);
}

void Worker::on_event(size_t index, uint32_t events) {
    Connection &c = m_connections[index];
    if (c.fd < 0) {
        return;
    }
    if (!c.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            fail(std::string("connect: ") + std::strerror(error));
            finish(c);
            return;
        }
        c.connected = true;
        c.watching_out = true;
        --m_connecting;
        send(c, "LOGIN " + m_options.user + "\n");
        watch(index);
        return;
    }
    if ((events & EPOLLOUT) != 0) {
        flush(c);
    }
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) {
        watch(index);
        return;
    }
    ssize_t n = read(c.fd, c.buffer + c.buffered, sizeof c.buffer - c.buffered);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        fail("server closed a connection");
        finish(c);
        return;
    }
    c.buffered += static_cast<size_t>(n);
    char *newline = static_cast<char *>(std::memchr(c.buffer, '\n', c.buffered));
    if (newline == nullptr) {
        if (c.buffered == sizeof c.buffer) {
            fail("reply line too long");
            finish(c);
        }
        return;
    }
    // One request is in flight, so a reply never shares a read with the next one.
    std::string line(c.buffer, static_cast<size_t>(newline - c.buffer));
    c.buffered = 0;
    on_line(c, line);
    watch(index);
}

// Asks for EPOLLOUT only while a request is partly written, so that a writable socket does not
// wake the loop; the registration changes only when that need changes.
void Worker::watch(size_t index) {
    Connection &c = m_connections[index];
    bool want_out = !c.pending.empty();
    if (c.fd < 0 || want_out == c.watching_out) {
        return;
    }
    c.watching_out = want_out;
    epoll_event event{};
    event.events = EPOLLIN | (want_out ? EPOLLOUT : 0u);
    event.data.u64 = index;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event);
}

void Worker::release_holders() {
    m_released = true;
    for (size_t i = 0; i < m_connections.size(); ++i) {
        Connection &c = m_connections[i];
        if (c.fd >= 0) {
            c.closing = true;
            send(c, "BYE\n");
            watch(i);
        }
    }
}

void Worker::run() {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    int total = m_options.connections;
    std::vector<epoll_event> events(512);
    int64_t last_progress = now_ns();
    int64_t progress_marker = -1;
    while (!m_shared.failed.load()) {
        while (m_next_to_connect < m_connections.size() && m_connecting < MAX_CONNECTING) {
            start_connect(m_next_to_connect++);
        }
        if (m_open == 0 && m_next_to_connect == m_connections.size()) {
            break;
        }
        if (!m_started && m_shared.logged_in.load() == total) {
            m_started = true;
            int64_t expected = 0;
            int64_t now = now_ns();
            if (m_shared.start_ns.compare_exchange_strong(expected, now) && m_options.seconds > 0) {
                m_shared.deadline_ns.store(now + static_cast<int64_t>(m_options.seconds * 1e9));
            }
            for (size_t i = 0; i < m_connections.size(); ++i) {
                if (m_connections[i].fd >= 0) {
                    begin_next(m_connections[i]);
                    watch(i);
                }
            }
        }
        if (m_options.mix == Mix::ONCE && !m_released && m_shared.served.load() == total) {
            if (m_options.server_pid != 0 && !m_shared.sampled.exchange(true)) {
                print_server_memory(m_options.server_pid);
            }
            release_holders();
        }
        int ready = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < ready; ++i) {
            on_event(events[static_cast<size_t>(i)].data.u64,
                     events[static_cast<size_t>(i)].events);
        }
        int64_t marker = m_requests + m_shared.logged_in.load() + m_shared.served.load();
        if (marker != progress_marker || ready > 0) {
            progress_marker = marker;
            last_progress = now_ns();
        } else if (now_ns() - last_progress > 10 * int64_t{1000000000}) {
            fail("no reply for 10 s");
        }
    }
    for (Connection &c : m_connections) {
        finish(c);
    }
    close(m_epoll);
}
