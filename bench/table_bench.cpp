// table_bench: a closed-loop load generator for a table server.
//
// N connections, each with exactly one request in flight, run a mix of operations for a bounded
// number of requests or a bounded time, then say BYE and close. Each thread drives its share of
// the connections with one epoll loop, so a single process can hold 10,000 connections. It
// reports requests per second and the p50/p99/p999 latency of one request (send to reply) on one
// line of key=value pairs; LOGIN and BYE are not counted.
//
// Operations (every value is a decimal number, so bumps always find an integer). GET pushes the
// cell's value onto the session's operand stack and TOP only reads it, so a fetch ends with POP:
// without it a long-lived connection fills the server's bounded stack.
//   fetch  GET t k, TOP, POP
//   store  PUSH v, SET t k
//   bump   BEGIN, GET t k, TOP, POP, PUSH v+1, SET t k, COMMIT; a transaction that the server
//          rolls back because another one holds the table is counted, and the values it left
//          on the stack are popped
//   mix    80% fetch, 15% store, 5% bump
//   fill   store each key k0..k(K-1) exactly once (run this before fetch on a fresh server)
//   once   one fetch per connection; every connection stays open until all have been served
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Mix { FETCH, STORE, BUMP, MIX, FILL, ONCE };

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    int connections = 50;
    int threads = 1;
    int64_t requests = 0;  // 0: bounded by time only
    double seconds = 0;    // 0: bounded by count only
    int64_t keys = 1000;
    Mix mix = Mix::FETCH;
    std::string table = "bench";
    std::string user = "bench";
    int server_pid = 0;  // when set, the server's memory is sampled while all are connected
};

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// State shared by the threads; everything else belongs to one thread.
struct Shared {
    explicit Shared(const Options &o) : options(o) {}
    const Options &options;
    std::atomic<int> logged_in{0};
    std::atomic<int> served{0};  // once: connections whose fetch is answered
    std::atomic<int64_t> budget{0};  // requests still to be started (count mode)
    std::atomic<int64_t> next_fill_key{0};
    std::atomic<int64_t> start_ns{0};
    std::atomic<bool> failed{false};
    std::atomic<int64_t> rolled_back{0};
    std::atomic<bool> sampled{false};  // once: the server's memory has been printed
    std::atomic<int64_t> deadline_ns{0};  // -d: set when the requests start; 0: none
};

enum class Expect { OK, DATA };

struct Request {
    std::string line;
    Expect expect;
};

// One connection: its socket, the script of the operation in progress and its read buffer.
struct Connection {
    int fd = -1;
    bool connected = false;
    bool logged_in = false;
    bool measuring = false;  // the current script counts towards the figures
    bool closing = false;    // BYE sent
    bool holding = false;    // once: served, waiting for the others
    bool watching_out = false;  // EPOLLOUT is in the registered events
    uint64_t rng = 0;
    std::vector<Request> script;
    size_t step = 0;
    std::string pending;  // bytes of the current request not yet written
    int64_t sent_ns = 0;
    int64_t bump_value = 0;  // read by the bump's TOP
    int depth = 0;           // values on the session's operand stack
    char buffer[1100];
    size_t buffered = 0;
};

uint64_t next_random(uint64_t &state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

std::string key_name(int64_t key) { return "k" + std::to_string(key); }

// Prints the server's resident and peak resident set sizes as reported by the kernel.
void print_server_memory(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0) {
            std::printf("server_%s\n", line.c_str());
        }
    }
}

class Worker {
public:
    Worker(Shared &shared, int first, int count) : m_shared(shared), m_options(shared.options)
    {
        m_connections.resize(static_cast<size_t>(count));
        for (size_t i = 0; i < m_connections.size(); ++i) {
            m_connections[i].rng = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(first + 1 + static_cast<int>(i));
        }
        m_latencies.reserve(1 << 20);
    }

    void run();

    std::vector<uint32_t> m_latencies;
    int64_t m_requests = 0;
    int64_t m_last_reply_ns = 0;

private:
    void fail(const std::string &what)
    {
        if (!m_shared.failed.exchange(true)) {
            std::fprintf(stderr, "table_bench: %s\n", what.c_str());
        }
    }
    void start_connect(size_t index);
    void on_event(size_t index, uint32_t events);
    void on_line(Connection &c, const std::string &line);
    void begin_next(Connection &c);
    // True when an operation of this many requests may start (within -d and -n).
    bool take_budget(size_t requests);
    void send(Connection &c, const std::string &line);
    void flush(Connection &c);
    void finish(Connection &c);
    void release_holders();
    void watch(size_t index);

    Shared &m_shared;
    const Options &m_options;
    std::vector<Connection> m_connections;
    int m_epoll = -1;
    size_t m_next_to_connect = 0;
    int m_connecting = 0;
    int m_open = 0;
    bool m_started = false;
    bool m_released = false;
};

constexpr int MAX_CONNECTING = 256;  // more pending connects than this overflow the listen queue

void Worker::start_connect(size_t index)
{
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

bool Worker::take_budget(size_t requests)
{
    int64_t deadline = m_shared.deadline_ns.load(std::memory_order_relaxed);
    if (deadline != 0 && now_ns() >= deadline) {
        return false;
    }
    if (m_options.requests == 0) {
        return true;
    }
    return m_shared.budget.fetch_sub(static_cast<int64_t>(requests)) > 0;
}

void Worker::begin_next(Connection &c)
{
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
            c.script.push_back({"GET " + t + " " + key_name(static_cast<int64_t>(next_random(c.rng) % static_cast<uint64_t>(m_options.keys))) + "\n", Expect::OK});
            c.script.push_back({"TOP\n", Expect::DATA});
            c.script.push_back({"POP\n", Expect::OK});
        }
    } else {
        Mix mix = m_options.mix;
        if (mix == Mix::MIX) {
            uint64_t roll = next_random(c.rng) % 100;
            mix = roll < 80 ? Mix::FETCH : roll < 95 ? Mix::STORE : Mix::BUMP;
        }
        int64_t key = static_cast<int64_t>(next_random(c.rng) % static_cast<uint64_t>(m_options.keys));
        std::string cell = t + " " + key_name(key) + "\n";
        switch (mix) {
        case Mix::FETCH:
            c.script.push_back({"GET " + cell, Expect::OK});
            c.script.push_back({"TOP\n", Expect::DATA});
            c.script.push_back({"POP\n", Expect::OK});
            break;
        case Mix::STORE:
            c.script.push_back({"PUSH " + std::to_string(next_random(c.rng) % 1000000) + "\n", Expect::OK});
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

void Worker::send(Connection &c, const std::string &line)
{
    c.pending = line;
    c.sent_ns = now_ns();
    flush(c);
}

void Worker::flush(Connection &c)
{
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

void Worker::finish(Connection &c)
{
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
        --m_open;
    }
}

void Worker::on_line(Connection &c, const std::string &line)
{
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

void Worker::on_event(size_t index, uint32_t events)
{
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
void Worker::watch(size_t index)
{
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

void Worker::release_holders()
{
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

void Worker::run()
{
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
            on_event(events[static_cast<size_t>(i)].data.u64, events[static_cast<size_t>(i)].events);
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

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "Usage: table_bench -p PORT [-h IPV4] [-c CONNECTIONS] [-T THREADS] [-n REQUESTS]"
                 " [-d SECONDS]\n"
                 "                   [-m fetch|store|bump|mix|fill|once] [-k KEYS] [-t TABLE]"
                 " [-u USER] [-P SERVER_PID]\n");
    std::exit(2);
}

Mix parse_mix(const std::string &name)
{
    const std::pair<const char *, Mix> names[] = {{"fetch", Mix::FETCH}, {"store", Mix::STORE},
                                                  {"bump", Mix::BUMP},   {"mix", Mix::MIX},
                                                  {"fill", Mix::FILL},   {"once", Mix::ONCE}};
    for (const auto &entry : names) {
        if (name == entry.first) {
            return entry.second;
        }
    }
    usage();
}

Options parse_options(int argc, char **argv)
{
    Options o;
    int opt = 0;
    try {
        while ((opt = getopt(argc, argv, "h:p:c:T:n:d:m:k:t:u:P:")) != -1) {
            switch (opt) {
            case 'h': o.host = optarg; break;
            case 'p': o.port = static_cast<uint16_t>(std::stoi(optarg)); break;
            case 'c': o.connections = std::stoi(optarg); break;
            case 'T': o.threads = std::stoi(optarg); break;
            case 'n': o.requests = std::stoll(optarg); break;
            case 'd': o.seconds = std::stod(optarg); break;
            case 'm': o.mix = parse_mix(optarg); break;
            case 'k': o.keys = std::stoll(optarg); break;
            case 't': o.table = optarg; break;
            case 'u': o.user = optarg; break;
            case 'P': o.server_pid = std::stoi(optarg); break;
            default: usage();
            }
        }
    } catch (const std::logic_error &) {
        usage();
    }
    if (optind != argc || o.port == 0 || o.connections < 1 || o.threads < 1 || o.keys < 1 ||
        o.requests < 0 || o.seconds < 0) {
        usage();
    }
    bool bounded = o.mix == Mix::FILL || o.mix == Mix::ONCE || o.requests > 0 || o.seconds > 0;
    if (!bounded) {
        o.requests = 100000;
    }
    o.threads = std::min(o.threads, o.connections);
    return o;
}

void raise_descriptor_limit(int connections)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = static_cast<rlim_t>(connections) + 64;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

double percentile_us(std::vector<uint32_t> &sorted, double fraction)
{
    if (sorted.empty()) {
        return 0;
    }
    size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index] / 1000.0;
}

int run_bench(const Options &options)
{
    raise_descriptor_limit(options.connections);
    Shared shared(options);
    shared.budget = options.requests;
    std::vector<Worker> workers;
    workers.reserve(static_cast<size_t>(options.threads));
    int first = 0;
    for (int t = 0; t < options.threads; ++t) {
        int count = options.connections / options.threads + (t < options.connections % options.threads ? 1 : 0);
        workers.emplace_back(shared, first, count);
        first += count;
    }
    int64_t begin = now_ns();
    std::vector<std::thread> threads;
    for (size_t t = 1; t < workers.size(); ++t) {
        threads.emplace_back([&workers, t] { workers[t].run(); });
    }
    workers[0].run();
    for (std::thread &thread : threads) {
        thread.join();
    }
    int64_t end = 0;
    std::vector<uint32_t> latencies;
    int64_t requests = 0;
    for (Worker &worker : workers) {
        end = std::max(end, worker.m_last_reply_ns);
        requests += worker.m_requests;
        latencies.insert(latencies.end(), worker.m_latencies.begin(), worker.m_latencies.end());
    }
    std::sort(latencies.begin(), latencies.end());
    int64_t start = shared.start_ns.load();
    double seconds = end > start && start != 0 ? static_cast<double>(end - start) / 1e9 : 0;
    std::printf("connections=%d requests=%" PRId64 " seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f"
                " p999_us=%.1f setup_s=%.3f served=%d rolled_back=%" PRId64 " failed=%d\n",
                options.connections, requests, seconds, seconds > 0 ? static_cast<double>(requests) / seconds : 0,
                percentile_us(latencies, 0.50), percentile_us(latencies, 0.99),
                percentile_us(latencies, 0.999), start != 0 ? static_cast<double>(start - begin) / 1e9 : 0,
                options.mix == Mix::ONCE ? shared.served.load() : shared.logged_in.load(),
                shared.rolled_back.load(), shared.failed.load() ? 1 : 0);
    return shared.failed.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return run_bench(parse_options(argc, argv));
}
