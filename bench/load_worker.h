// The event loop of table_bench: one thread's share of the connections, each in a closed loop of
// one request in flight, all driven by one epoll instance.
//
// Threads: each Worker belongs to one thread; what the workers share (Shared) is atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// Monotonic clock, ns.
int64_t now_ns();

// State shared by the threads; everything else belongs to one thread.
struct Shared {
    explicit Shared(const Options &o) : options(o) {}
    const Options &options;
    std::atomic<int> logged_in{0};
    std::atomic<int> served{0};      // once: connections whose fetch is answered
    std::atomic<int64_t> budget{0};  // requests still to be started (count mode)
    std::atomic<int64_t> next_fill_key{0};
    std::atomic<int64_t> start_ns{0};
    std::atomic<bool> failed{false};
    std::atomic<int64_t> rolled_back{0};
    std::atomic<bool> sampled{false};     // once: the server's memory has been printed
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
    bool measuring = false;     // the current script counts towards the figures
    bool closing = false;       // BYE sent
    bool holding = false;       // once: served, waiting for the others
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
// One thread's connections, numbered from `first` for their random streams.
class Worker {
  public:
    Worker(Shared &shared, int first, int count) : m_shared(shared), m_options(shared.options) {
        m_connections.resize(static_cast<size_t>(count));
        for (size_t i = 0; i < m_connections.size(); ++i) {
            m_connections[i].rng =
                0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(first + 1 + static_cast<int>(i));
        }
        m_latencies.reserve(1 << 20);
    }

    // Connects, logs in, runs the operations until the bound and closes every connection; returns
    // early once any worker has failed.
    void run();

    // The figures of the measured requests, read once run() has returned.
    std::vector<uint32_t> m_latencies;  // ns, send to reply
    int64_t m_requests = 0;
    int64_t m_last_reply_ns = 0;

  private:
    // Records the first failure of the run, with one line on standard error, and stops every
    // worker.
    void fail(const std::string &what);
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
