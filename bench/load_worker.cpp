/*
 * Drives one thread's share of the benchmark's connections through an epoll loop: connect, log in,
 * wait for the logins of all workers, send operations, say goodbye. on_event reads bytes, consume
 * and on_reply turn them into replies and latencies, and pump refills each connection up to the
 * pipeline depth. Workers meet through counters and flags in Shared: requests start once logged_in
 * reaches the total, and BYE goes out once finished does. A failure in one worker sets a shared
 * flag that ends the loops of the others too.
 */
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
#include <stdexcept>
#include <thread>

namespace {

// Xorshift generator. A state of zero would stay zero for good, so the seed must be nonzero.
uint64_t next_random(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::string key_name(int64_t key) { return "k" + std::to_string(key); }

constexpr int MAX_CONNECTING = 256;  // more pending connects than this overflow the listen queue
constexpr size_t READ_SIZE = 64 * 1024;
constexpr size_t LONG_LINE = 1024;  // the longest request line the table protocol allows

}  // namespace

// Monotonic time, so that clock adjustments cannot distort a latency. The braces widen the seconds
// to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// first is the position of this worker's first connection among those of all workers; it keeps
// seeds and port choice distinct from one worker to the next.
Worker::Worker(Shared &shared, int first, int count)
    : m_shared(shared),
      m_options(shared.options),
      m_protocol(shared.protocol),
      m_first(first),
      m_read_buffer(READ_SIZE) {
    m_connections.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < m_connections.size(); ++i) {
        // The multiplier is odd, so different connection numbers give different seeds modulo 2^64,
        // and the + 1 keeps connection 0 from getting the seed zero. The seeds are the same in
        // each run.
        m_connections[i].rng =
            0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(first + 1 + static_cast<int>(i));
    }
    // Room for 1048576 samples up front, so that growing the vector does not disturb the
    // measurement early on.
    m_latencies.reserve(1 << 20);
}

// Without server pids, or with a store pid of 0, the matching output is left as it was.
void Worker::sample(ProcSample &servers, double &store_s) const {
    if (!m_options.server_pids.empty()) {
        sample_processes(m_options.server_pids, servers);
    }
    if (m_options.store_pid != 0) {
        store_s = tree_cpu_s(m_options.store_pid);
    }
}

// exchange lets only the first failure print its message. This does not throw, so callers must
// return by themselves; the loop in run stops when it next reads the flag.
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
    const std::vector<uint16_t> &ports = m_options.ports;
    // Ports are dealt out in turn over the connections of all workers: with first 10, index 3 and
    // two ports, 13 % 2 picks the second.
    address.sin_port = htons(ports[(static_cast<size_t>(m_first) + index) % ports.size()]);
    if (inet_pton(AF_INET, m_options.host.c_str(), &address.sin_addr) != 1) {
        fail("host must be a dotted IPv4 address");
        return;
    }
    // The socket does not block, so EINPROGRESS is the normal answer; on_event learns the outcome
    // from SO_ERROR once epoll reports the socket.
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

void Worker::on_connected(Connection &c) {
    c.output = m_protocol.login(m_options.user);
    flush(c);
}

// Charges a whole operation before it is sent. fetch_sub returns the balance before the charge, so
// an operation that finds anything left is granted in full: with 3 left and 2 requests each, two
// pass (3 to 1, 1 to -1) and the next is refused. A deadline of 0 means no time limit, and an
// option of 0 requests means no count limit.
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

std::string Worker::random_key(Connection &c) const {
    return key_name(
        static_cast<int64_t>(next_random(c.rng) % static_cast<uint64_t>(m_options.keys)));
}

// Decimal digits, so that a bump always reads an integer.
std::string Worker::random_value(Connection &c, size_t size) const {
    std::string value(size, '0');
    uint64_t bits = 0;
    for (size_t i = 0; i < size; ++i) {
        // One 64-bit draw holds values up to about 1.8e19, enough for 16 decimal digits before the
        // divisions use it up.
        if (i % 16 == 0) {
            bits = next_random(c.rng);
        }
        value[i] = static_cast<char>('0' + bits % 10);
        bits /= 10;
    }
    return value;
}

// Fills c.script with the next operation, or returns false with the script empty when this
// connection has no more to do. Calling it again after that is harmless, which pump relies on
// while replies are still outstanding.
bool Worker::next_operation(Connection &c) {
    c.script.clear();
    c.step = 0;
    c.transaction = false;
    c.counted = true;
    Mix mix = m_options.mix;
    if (mix == Mix::IDLE || ((mix == Mix::ONCE || mix == Mix::LONG) && c.operations > 0)) {
        return false;
    }
    if (mix == Mix::FILL) {
        // The shared counter hands each key to one connection only, so the fill ends when the keys
        // run out, not by budget or deadline.
        int64_t key = m_shared.next_fill_key.fetch_add(1);
        if (key >= m_options.keys) {
            return false;
        }
        c.key = key_name(key);
        m_protocol.store(c.key, random_value(c, m_options.value_size), c.script);
        ++c.operations;
        return true;
    }
    if (mix == Mix::MIX) {
        uint64_t roll = next_random(c.rng) % 100;
        // Of the rolls 0 to 99, 80 fetch, 15 store (80 to 94) and 5 bump (95 to 99). Only the
        // local mix changes, so the next operation rolls again.
        mix = roll < 80 ? Mix::FETCH : roll < 95 ? Mix::STORE : Mix::BUMP;
    }
    c.key = random_key(c);
    switch (mix) {
        case Mix::FETCH:
        case Mix::ONCE:
            m_protocol.fetch(c.key, c.script);
            break;
        case Mix::STORE:
            m_protocol.store(c.key, random_value(c, m_options.value_size), c.script);
            break;
        case Mix::LONG:
            m_protocol.store(c.key, random_value(c, m_protocol.value_room(c.key, LONG_LINE)),
                             c.script);
            break;
        default:
            c.transaction = m_protocol.bump(c.key, c.script);
            break;
    }
    bool bounded = mix != Mix::ONCE && mix != Mix::LONG;
    if (bounded && !take_budget(c.script.size())) {
        c.script.clear();
        return false;
    }
    ++c.operations;
    return true;
}

// Queues requests until depth of them are unanswered, moving on to further operations as scripts
// run out, then writes them together. All requests queued in one call share one timestamp.
void Worker::pump(Connection &c) {
    int64_t now = now_ns();
    while (!c.holding && c.in_flight.size() < static_cast<size_t>(m_options.depth)) {
        if (c.step == c.script.size() && !next_operation(c)) {
            // With replies still due, the connection is not finished yet; the pump after the last
            // reply comes back here. holding makes sure that it is counted in finished once.
            if (c.in_flight.empty()) {
                c.holding = true;
                m_shared.finished.fetch_add(1);
            }
            break;
        }
        Request &request = c.script[c.step];
        // An empty line stands for a request whose text depends on an earlier reply.
        if (request.line.empty()) {
            if (!c.in_flight.empty()) {
                break;  // the bump's write-back needs the value its read returns
            }
            request.line = m_protocol.bumped(c.key, c.value);
        }
        if (c.step == 0) {
            c.op_start_ns = now;
        }
        // Only an operation's last request carries the start time, so on_reply records one
        // operation latency for it; 0 marks the others, and the pops after a refusal.
        bool ends_operation = c.counted && c.step + 1 == c.script.size();
        c.in_flight.push_back(
            {request.expect, request.stack, now, ends_operation ? c.op_start_ns : 0});
        c.output += request.line;
        ++c.step;
    }
    flush(c);
}

// A transaction refused as busy is rolled back by the server, but the values it pushed stay on
// the session's stack: pop them before the next operation.
void Worker::recover_from_refusal(Connection &c) {
    m_shared.refused.fetch_add(1);
    // depth is the net number of values left by acknowledged requests, so that many pops empty the
    // stack; at 0 the script is empty and pump goes straight to the next operation.
    c.script.assign(static_cast<size_t>(c.depth), m_protocol.pop());
    c.step = 0;
    c.transaction = false;
    c.counted = false;
}

// Writes as much as the socket takes and keeps the rest in c.output, whose being non-empty is what
// makes watch ask for EPOLLOUT.
void Worker::flush(Connection &c) {
    size_t written = 0;
    while (written < c.output.size()) {
        ssize_t n = write(c.fd, c.output.data() + written, c.output.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                break;  // EPOLLOUT resumes it
            }
            fail(std::string("write: ") + std::strerror(errno));
            finish(c);
            return;
        }
        written += static_cast<size_t>(n);
    }
    c.output.erase(0, written);
}

// Can be called twice for one connection: the fd of -1 keeps m_open from being decremented again.
void Worker::finish(Connection &c) {
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
        --m_open;
    }
}

// Replies carry no request number, so each is matched with the oldest request in flight. Login and
// BYE bypass that queue and are recognised by the connection's state.
void Worker::on_reply(Connection &c, const Reply &reply) {
    if (!c.logged_in || c.closing) {
        if (reply.kind != Reply::OK) {
            fail(std::string(c.closing ? "BYE" : "LOGIN") + " answered with " + reply.text);
            finish(c);
        } else if (c.closing) {
            finish(c);
        } else {
            c.logged_in = true;
            m_shared.logged_in.fetch_add(1);
        }
        return;
    }
    if (c.in_flight.empty()) {
        fail("a reply to no request: " + reply.text);
        finish(c);
        return;
    }
    InFlight sent = c.in_flight.front();
    c.in_flight.pop_front();
    bool expected = (sent.expect == Expect::OK && reply.kind == Reply::OK) ||
                    (sent.expect == Expect::DATA && reply.kind == Reply::DATA);
    if (!expected) {
        // A refused request returns before the bookkeeping below, so it adds no latency sample and
        // does not change depth.
        if (reply.kind == Reply::BUSY && c.transaction) {
            recover_from_refusal(c);
            return;
        }
        fail("unexpected reply: " + reply.text);
        finish(c);
        return;
    }
    c.depth += sent.stack;
    if (reply.kind == Reply::DATA) {
        c.value = std::strtoll(reply.text.c_str(), nullptr, 10);
    }
    int64_t now = now_ns();
    // Samples are 32-bit nanoseconds, so anything above about 4.29 s is recorded as 4294967295
    // instead of wrapping to a small number.
    m_latencies.push_back(static_cast<uint32_t>(std::min<int64_t>(now - sent.sent_ns, UINT32_MAX)));
    if (sent.op_start_ns != 0) {
        m_op_latencies.push_back(
            static_cast<uint32_t>(std::min<int64_t>(now - sent.op_start_ns, UINT32_MAX)));
    }
    ++m_requests;
    m_last_reply_ns = now;
}

// Returns the bytes taken by complete replies; the caller must keep the rest until more arrive.
// The fd is tested each time because on_reply may close the connection.
size_t Worker::consume(Connection &c, const char *data, size_t size) {
    size_t used = 0;
    while (c.fd >= 0) {
        Reply reply;
        size_t taken = m_protocol.parse(data + used, size - used, reply);
        if (taken == 0) {
            break;
        }
        used += taken;
        on_reply(c, reply);
    }
    return used;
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
        // start_connect registered the socket with EPOLLOUT; recording that lets watch drop it
        // once the login line is fully written.
        c.watching_out = true;
        --m_connecting;
        on_connected(c);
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
    // One read per event is enough: the registration is level-triggered, so epoll reports the
    // socket again while bytes remain. The buffer is shared by this worker's connections, hence
    // the copy of an incomplete tail below.
    ssize_t n = read(c.fd, m_read_buffer.data(), m_read_buffer.size());
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        fail("server closed a connection");
        finish(c);
        return;
    }
    try {
        // Most reads end at a reply's end, so the bytes are parsed where they were read and
        // only an incomplete tail is kept.
        if (c.input.empty()) {
            size_t used = consume(c, m_read_buffer.data(), static_cast<size_t>(n));
            c.input.assign(m_read_buffer.data() + used, static_cast<size_t>(n) - used);
        } else {
            c.input.append(m_read_buffer.data(), static_cast<size_t>(n));
            c.input.erase(0, consume(c, c.input.data(), c.input.size()));
        }
    } catch (const std::runtime_error &error) {
        fail(error.what());
        finish(c);
        return;
    }
    // Before m_started, a login reply must not set off requests; start_requests pumps the
    // connection later.
    if (c.fd >= 0 && m_started && !c.closing) {
        pump(c);
    }
    watch(index);
}

// Asks for EPOLLOUT only while a request is partly written, so that a writable socket does not
// wake the loop; the registration changes only when that need changes.
void Worker::watch(size_t index) {
    Connection &c = m_connections[index];
    bool want_out = !c.output.empty();
    if (c.fd < 0 || want_out == c.watching_out) {
        return;
    }
    c.watching_out = want_out;
    epoll_event event{};
    event.events = EPOLLIN | (want_out ? EPOLLOUT : 0u);
    event.data.u64 = index;
    epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event);
}

// The first thread to see every connection logged in samples the server and starts the clock;
// the others wait the moment that takes, so that all start together.
void Worker::start_requests() {
    if (!m_shared.start_claimed.exchange(true)) {
        sample(m_shared.before, m_shared.store_before_s);
        int64_t now = now_ns();
        if (m_options.seconds > 0) {
            // Stored before start_ns, which releases the waiting threads, so that they see the
            // deadline from their first request on.
            m_shared.deadline_ns.store(now + static_cast<int64_t>(m_options.seconds * 1e9));
        }
        m_shared.start_ns.store(now);
    }
    while (m_shared.start_ns.load() == 0 && !m_shared.failed.load()) {
        std::this_thread::yield();
    }
    m_started = true;
    for (size_t i = 0; i < m_connections.size(); ++i) {
        if (m_connections[i].fd >= 0) {
            pump(m_connections[i]);
            watch(i);
        }
    }
}

// Once every connection is done the server is sampled again, while all of them are still open,
// and only then do they say goodbye.
void Worker::release_holders() {
    if (!m_shared.end_claimed.exchange(true)) {
        sample(m_shared.after, m_shared.store_after_s);
        m_shared.released.store(true);
    }
    // Another worker is still sampling; run calls again on its next pass.
    if (!m_shared.released.load()) {
        return;
    }
    m_released = true;
    for (size_t i = 0; i < m_connections.size(); ++i) {
        Connection &c = m_connections[i];
        if (c.fd >= 0) {
            // Set before BYE is sent, so that on_reply takes the next OK as the goodbye and closes
            // the connection.
            c.closing = true;
            c.output += m_protocol.bye();
            flush(c);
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
        // Connects go out in batches; each one completed in on_event makes room for another here.
        while (m_next_to_connect < m_connections.size() && m_connecting < MAX_CONNECTING) {
            start_connect(m_next_to_connect++);
        }
        if (m_open == 0 && m_next_to_connect == m_connections.size()) {
            break;
        }
        // total covers the connections of all workers, so this waits for the others' logins as
        // well.
        if (!m_started && m_shared.logged_in.load() == total) {
            start_requests();
        }
        if (!m_released && m_shared.finished.load() == total) {
            release_holders();
        }
        int ready = epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()),
                               m_released || m_shared.finished.load() < total ? 100 : 1);
        for (int i = 0; i < ready; ++i) {
            on_event(events[static_cast<size_t>(i)].data.u64,
                     events[static_cast<size_t>(i)].events);
        }
        // Progress is an event here or a change in these counts, two of which other workers also
        // advance. Starting the marker at -1 makes the first pass count as progress.
        int64_t marker = m_requests + m_shared.logged_in.load() + m_shared.finished.load();
        if (marker != progress_marker || ready > 0) {
            progress_marker = marker;
            last_progress = now_ns();
        } else if (now_ns() - last_progress > 10 * int64_t{1000000000}) {
            fail("no reply for 10 s");
        }
    }
    // After a failure some connections may still be open; after a normal end these calls do
    // nothing.
    for (Connection &c : m_connections) {
        finish(c);
    }
    close(m_epoll);
}
