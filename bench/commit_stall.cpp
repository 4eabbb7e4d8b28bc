// commit_stall: how long another client waits for a one-line reply while one
// client's large transaction commits.
//
// Usage: commit_stall TABLE_SERVER DIR [CELLS]
// Starts TABLE_SERVER on a loopback port, in memory and then with -d DIR/store,
// each time fills one transaction with CELLS cells (500000 by default) and
// commits it, while one probe connection per processor (so that one shares
// the committer's worker: the server hands connections to its workers in
// turn) sends PUSH and POP one at a time. Prints, per run, the COMMIT's time
// and the probes' worst round trips among those that overlapped it, then the
// same over as long without a COMMIT. Removes its files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A blocking loopback connection that reads reply lines.
class Line {
  public:
    explicit Line(int port) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 ||
            connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect");
        }
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Line() { close(m_fd); }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    void send(const std::string &bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = write(m_fd, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) throw std::runtime_error("write failed");
            sent += static_cast<std::size_t>(n);
        }
    }
    std::string read_line() {
        for (;;) {
            const std::size_t end = m_pending.find('\n');
            if (end != std::string::npos) {
                std::string line = m_pending.substr(0, end + 1);
                m_pending.erase(0, end + 1);
                return line;
            }
            char buffer[65536];
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("connection ended");
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void expect(const std::string &reply) {
        const std::string line = read_line();
        if (line != reply) throw std::runtime_error("unexpected reply: " + line);
    }
    void request(const std::string &line, const std::string &reply = "OK\n") {
        send(line + "\n");
        expect(reply);
    }

  private:
    int m_fd;
    std::string m_pending;
};

// table_server with its options, on a port it picks; stopped with SIGTERM.
class Server {
  public:
    Server(const std::string &program, std::vector<std::string> options) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            options.insert(options.begin(), {"-b", "127.0.0.1", "-p", "0"});
            for (std::string &option : options) argv.push_back(option.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char c;
        while (text.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) text += c;
        close(out[0]);
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("the server did not start");
        m_port = std::atoi(text.c_str() + colon + 1);
    }
    ~Server() {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    int port() const { return m_port; }

  private:
    pid_t m_pid = -1;
    int m_port = 0;
};

// What worst_wait() saw, in ms.
struct Waits {
    double took;  // the action
    double
        same_worker;  // the worst round trip of the last probe, which shares the committer's worker
    double others;    // the worst of the other probes
};

// Runs action while each probe sends PUSH and POP one at a time; returns how
// long action took and the worst round trips that overlapped it.
template <class Action>
Waits worst_wait(std::vector<std::unique_ptr<Line>> &lines, Action action) {
    const Clock::time_point origin = Clock::now();
    const auto since = [origin](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin).count();
    };
    std::atomic<bool> stop{false};
    std::atomic<long long> began_ns{-1};
    std::atomic<long long> ended_ns{-1};
    std::atomic<unsigned> running{0};
    std::vector<double> worst(lines.size(), 0.0);
    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < lines.size(); ++p) {
        threads.emplace_back([&, p] {
            Line &line = *lines[p];
            for (bool counted = false; !stop;) {
                for (const char *request : {"PUSH 1", "POP"}) {
                    const Clock::time_point sent = Clock::now();
                    line.request(request);
                    const Clock::time_point got = Clock::now();
                    const long long began = began_ns.load();
                    const long long ended = ended_ns.load();
                    if (began >= 0 && since(got) >= began && (ended < 0 || since(sent) <= ended)) {
                        worst[p] = std::max(worst[p], ms(got - sent));
                    }
                }
                if (!counted) {
                    counted = true;
                    ++running;
                }
            }
        });
    }
    while (running.load() < lines.size()) {
        std::this_thread::yield();
    }
    const Clock::time_point began = Clock::now();
    began_ns = since(began);
    action();
    const Clock::time_point ended = Clock::now();
    ended_ns = since(ended);
    stop = true;
    for (std::thread &thread : threads) thread.join();
    return {ms(ended - began), worst.back(), *std::max_element(worst.begin(), worst.end() - 1)};
}

// One run: the COMMIT's time and the probes' worst round trip during it.
void run(const std::string &program, const std::vector<std::string> &options, long cells,
         const char *name) {
    Server server(program, options);
    Line committer(server.port());
    committer.request("LOGIN u1");
    const unsigned probes = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<Line>> lines;
    for (unsigned p = 0; p < probes; ++p) {
        lines.push_back(std::make_unique<Line>(server.port()));
        lines.back()->request("LOGIN u1");
    }
    committer.request("BEGIN");
    constexpr long CHUNK = 1000;
    for (long first = 0; first < cells; first += CHUNK) {
        std::string batch;
        const long last = std::min(cells, first + CHUNK);
        for (long i = first; i < last; ++i) {
            batch += "PUSH v" + std::to_string(i) + "\nSET t1 k" + std::to_string(i) + "\n";
        }
        committer.send(batch);
        for (long i = first; i < last; ++i) {
            committer.expect("OK\n");
            committer.expect("OK\n");
        }
    }
    const Waits commit = worst_wait(lines, [&] { committer.request("COMMIT"); });
    // The same probes over as long without a COMMIT: what the machine's load alone costs.
    const Waits idle = worst_wait(lines, [&] {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(commit.took));
    });
    std::printf(
        "%s: COMMIT of %ld cells took %.1f ms; worst wait of another client on its worker %.1f ms, "
        "on the others %.1f ms; over as long without a COMMIT %.1f and %.1f ms\n",
        name, cells, commit.took, commit.same_worker, commit.others, idle.same_worker, idle.others);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: commit_stall TABLE_SERVER DIR [CELLS]\n");
        return 2;
    }
    const std::string program = argv[1];
    const std::string store = std::string(argv[2]) + "/commit_stall.db";
    const long cells = argc == 4 ? std::atol(argv[3]) : 500000;
    try {
        run(program, {}, cells, "in memory");
        run(program, {"-d", store}, cells, "with -d");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "commit_stall: %s\n", e.what());
        return 1;
    }
    for (const char *suffix : {"", "-wal", "-shm"}) {
        unlink((store + suffix).c_str());
    }
    return 0;
}
