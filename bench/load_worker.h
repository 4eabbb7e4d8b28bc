// The event loop of table_bench: one thread's share of the connections, each in a closed loop
// that keeps up to a pipelining depth of requests in flight, all driven by one epoll instance.
//
// Threads: each Worker belongs to one thread; what the workers share (Shared) is atomic, apart
// from the two samples of the server, each written by the one thread that claims it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "proc_sample.h"
#include "protocol.h"

enum class Mix { FETCH, STORE, BUMP, MIX, FILL, IDLE, ONCE, LONG };

struct Options {
    std::string host = "127.0.0.1";
    std::vector<uint16_t> ports;  // connection i goes to ports[i % ports.size()]
    bool redis = false;           // speak Redis's inline commands instead of the table protocol
    bool redis_arrays = false;    // with redis: commands as RESP arrays, not inline
    int connections = 50;
    int threads = 1;
    int depth = 1;         // requests in flight per connection
    int64_t requests = 0;  // 0: bounded by time only
    double seconds = 0;    // 0: bounded by count only
    int64_t keys = 1000;
    size_t value_size = 16;
    Mix mix = Mix::FETCH;
    std::string table = "bench";
    int tables = 1;  // the keys spread over this many tables
    std::string user = "bench";
    std::vector<int>
        server_pids;    // when set, the servers are sampled before and after the requests
    int store_pid = 0;  // when set, so is the CPU of this process and its descendants
};

// Monotonic clock, ns.
int64_t now_ns();

// State shared by the threads; everything else belongs to one thread.
struct Shared {
    Shared(const Options &o, const Protocol &p) : options(o), protocol(p) {}
    const Options &options;
    const Protocol &protocol;
    std::atomic<int> logged_in{0};
    std::atomic<int> finished{0};    // connections with nothing left to send, held open
    std::atomic<int64_t> budget{0};  // requests still to be started (count mode)
    std::atomic<int64_t> next_fill_key{0};
    std::atomic<bool> start_claimed{false};
    std::atomic<int64_t> start_ns{0};     // set once the first sample is taken
    std::atomic<int64_t> deadline_ns{0};  // -d: set when the requests start; 0: none
    std::atomic<bool> end_claimed{false};
    std::atomic<bool> released{false};  // set once the second sample is taken: say goodbye
    std::atomic<bool> failed{false};
    std::atomic<int64_t> refused{0};  // transactions rolled back because a table was busy
    ProcSample before;                // written by the thread that claims the start
    ProcSample after;                 // written by the thread that claims the end
    double store_before_s = 0;        // tree_cpu_s of the store, beside before and after
    double store_after_s = 0;
};

// A request written and not yet answered.
struct InFlight {
    Expect expect;
    int stack;
    int64_t sent_ns;
    int64_t op_start_ns;  // the last request of a counted operation: when its first was sent
};

// One connection: its socket, the operation in progress and its buffers.
struct Connection {
    int fd = -1;
    bool connected = false;
    bool logged_in = false;
    bool holding = false;       // nothing left to send; BYE waits for the release
    bool closing = false;       // BYE sent
    bool watching_out = false;  // EPOLLOUT is in the registered events
    bool transaction = false;   // the script may be refused as busy
    bool counted = false;       // the script is an operation of the figures (not a clean-up)
    int operations = 0;         // operations started
    int depth = 0;              // values on the session's operand stack
    uint64_t rng = 0;
    std::string key;  // of the operation in progress
    Script script;
    size_t step = 0;  // next request of the script to write
    int64_t op_start_ns = 0;
    int64_t value = 0;  // read by the last DATA reply
    std::deque<InFlight> in_flight;
    std::string output;  // written to the socket as soon as it takes it
    std::string input;   // received, not yet a whole reply
};

// One thread's connections, numbered from `first` for their random streams.
class Worker {
  public:
    Worker(Shared &shared, int first, int count);

    // Connects, logs in, runs the operations until the bound, holds every connection until all
    // are done, then closes them; returns early once any worker has failed.
    void run();

    // The figures of the measured requests, read once run() has returned.
    std::vector<uint32_t> m_latencies;     // ns, request written to reply read
    std::vector<uint32_t> m_op_latencies;  // ns, an operation's first request to its last reply
    int64_t m_requests = 0;
    int64_t m_last_reply_ns = 0;

  private:
    // Samples the servers (and the store) into the given figures, when they are to be sampled.
    void sample(ProcSample &servers, double &store_s) const;
    // Records the first failure of the run, with one line on standard error, and stops every
    // worker.
    void fail(const std::string &what);
    void start_connect(size_t index);
    void on_connected(Connection &c);
    void on_event(size_t index, uint32_t events);
    void on_reply(Connection &c, const Reply &reply);
    // Handles the whole replies at the front of data; returns the bytes they took.
    size_t consume(Connection &c, const char *data, size_t size);
    void recover_from_refusal(Connection &c);
    // Writes requests until the pipelining depth is reached or nothing may be sent yet.
    void pump(Connection &c);
    // Starts the next operation's script; false when there is none.
    bool next_operation(Connection &c);
    // True when an operation of this many requests may start (within -d and -n).
    bool take_budget(size_t requests);
    std::string random_key(Connection &c) const;
    std::string random_value(Connection &c, size_t size) const;
    void flush(Connection &c);
    void finish(Connection &c);
    void start_requests();
    void release_holders();
    void watch(size_t index);

    Shared &m_shared;
    const Options &m_options;
    const Protocol &m_protocol;
    const int m_first;  // the number of this worker's first connection among all
    std::vector<Connection> m_connections;
    std::vector<char> m_read_buffer;
    int m_epoll = -1;
    size_t m_next_to_connect = 0;
    int m_connecting = 0;
    int m_open = 0;
    bool m_started = false;
    bool m_released = false;
};
