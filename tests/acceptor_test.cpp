// The acceptor's refusals: out of descriptors with its reserve lost to another
// thread, and a refused client that keeps sending.
#include "acceptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "line_client.h"
#include "listener.h"
#include "process_runner.h"
#include "signal_interrupter.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::LineClient;
using tablekit_test::ProcessResult;

const std::string REFUSAL = "ERROR \"too many connections\"\n";

// A listening socket on a free loopback port, a stop descriptor, and an
// acceptor over them that runs on a thread of its own. The thread may start
// before the acceptor is open, and runs it once it is: a sanitizer build
// checks the thread's type on its start through a pipe, which cannot be made
// once the descriptors have run out.
class AcceptorRig {
  public:
    // full: whether every connection is past the cap.
    explicit AcceptorRig(bool full) : m_log(false) {
        std::string error;
        m_listen_fd = open_listener("127.0.0.1", "0", error);
        if (m_listen_fd < 0) throw std::runtime_error(error);
        const std::string endpoint = local_endpoint(m_listen_fd);
        m_port = endpoint.substr(endpoint.rfind(':') + 1);
        m_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_stop_fd < 0) throw std::runtime_error("eventfd failed");
        fcntl(m_listen_fd, F_SETFL, fcntl(m_listen_fd, F_GETFL) | O_NONBLOCK);
        m_acceptor = std::make_unique<Acceptor>(
            m_listen_fd, m_stop_fd, m_log,
            Acceptor::Calls{[full] { return full; }, [this](int fd) { m_admitted.push_back(fd); },
                            [] { return true; }});
    }
    ~AcceptorRig() {
        stop();
        for (int fd : m_admitted) close(fd);
        close(m_stop_fd);
        close(m_listen_fd);
    }

    const std::string &port() const { return m_port; }
    bool open() {
        const bool opened = m_acceptor->open();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_opened = opened ? 1 : 0;
        m_changed.notify_all();
        return opened;
    }
    // Returns once the thread runs, having called prepare on it.
    void start(const std::function<void()> &prepare = [] {}) {
        m_runner = std::thread([this, prepare] {
            m_thread_id = tablekit_test::current_thread_id();
            prepare();
            std::unique_lock<std::mutex> lock(m_mutex);
            m_running = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_opened >= 0; });
            if (m_opened == 1) {
                lock.unlock();
                m_status = m_acceptor->run();
            }
        });
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_running; });
    }
    // Asks the acceptor to stop and waits for it; its status, -1 if it ran not.
    int stop() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_opened < 0) m_opened = 0;  // never opened: the thread need not wait
            m_changed.notify_all();
        }
        if (m_runner.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t written = write(m_stop_fd, &one, sizeof one);
            m_runner.join();
        }
        return m_status;
    }
    // The kernel's id of the acceptor's thread. Precondition: start() returned.
    pid_t thread_id() const { return m_thread_id; }

  private:
    ServerLog m_log;
    int m_listen_fd = -1;
    int m_stop_fd = -1;
    std::string m_port;
    std::unique_ptr<Acceptor> m_acceptor;
    std::vector<int> m_admitted;  // by the acceptor's thread until it is joined
    std::mutex m_mutex;           // guards m_running and m_opened
    std::condition_variable m_changed;
    bool m_running = false;
    int m_opened = -1;  // -1 until open() was called, then 1 when it succeeded, else 0
    std::thread m_runner;
    pid_t m_thread_id = 0;  // written before start() returns
    int m_status = -1;
};

// Makes the calling thread run on the one CPU.
void run_on(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity");
}

// The reply line, or what went wrong instead.
std::string reply_of(LineClient &client) {
    try {
        return client.read_line(5s);
    } catch (const std::runtime_error &error) {
        return std::string("no reply: ") + error.what() + "\n";
    }
}

// The state that another thread leaves when it opens a file in the moment
// that the reserve is closed: every descriptor taken, and no reserve. The
// acceptor must neither spin on the pending connections meanwhile nor give
// the next free descriptor to a client, which would leave the one after it
// hanging: it takes the reserve back and refuses both clients.
TEST(Acceptor, WithoutItsReserveItPausesAndTakesTheReserveBackBeforeAClient) {
    const ProcessResult result = tablekit_test::run_in_child([] {
        AcceptorRig rig(false);
        rig.start();
        LineClient first(rig.port());  // pending before the descriptors run out
        LineClient second(rig.port());
        const tablekit_test::ThreadProbe acceptor(rig.thread_id());  // before the descriptors run out
        const rlimit files{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) throw std::runtime_error("setrlimit failed");
        std::vector<int> fillers;
        for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
        close(fillers.back());  // room for the acceptor's epoll, none for its reserve
        fillers.pop_back();
        if (!rig.open()) throw std::runtime_error("no room for epoll");
        // A paused acceptor sleeps in epoll_wait; one that spins on the pending
        // connections finds the listening socket ready on every call and never does.
        std::printf("%s\n", acceptor.wait_until_sleeping_in(SYS_epoll_wait)
                                 ? "paused"
                                 : "never slept: it spins");
        close(fillers.back());
        fillers.pop_back();
        std::printf("first: %s", reply_of(first).c_str());
        std::printf("second: %s", reply_of(second).c_str());
        for (int fd : fillers) close(fd);  // and room for the sanitizer's pipe as the thread ends
        std::printf("status %d\n", rig.stop());
    });
    EXPECT_EQ(result.exit_status, tablekit_test::BODY_RETURNED_STATUS) << result.err;
    EXPECT_EQ(result.out, "paused\nfirst: " + REFUSAL + "second: " + REFUSAL + "status 0\n");
}

// A refused client that keeps sending must not hold the acceptor: the next
// client is refused and the stop is seen while it still sends. The sender
// shares a CPU with the acceptor and comes first on it (the acceptor's thread
// runs only when nothing else would), so that it refills what the acceptor
// reads, most often before the acceptor finds nothing left to read.
TEST(Acceptor, RefusedClientThatKeepsSendingHoldsNeitherTheNextClientNorTheStop) {
    const int cpu = tablekit_test::usable_cpus().front();
    auto rig = std::make_unique<AcceptorRig>(true);
    ASSERT_TRUE(rig->open());
    LineClient sender(rig->port());
    std::atomic<bool> sending{true};
    std::atomic<int> sends{0};
    std::thread sending_thread([&] {
        run_on(cpu);
        const std::string bytes(64 * 1024, 'x');
        const auto until = std::chrono::steady_clock::now() + 10s;  // an acceptor held ends
        try {
            for (; sending.load() && std::chrono::steady_clock::now() < until; ++sends) {
                sender.send(bytes);
            }
        } catch (const std::runtime_error &) {
            // reset by the refusal's close
        }
    });
    // Bytes wait for the acceptor when it takes the connection, and more follow.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sends.load() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    rig->start([cpu] {
        run_on(cpu);
        const sched_param idle{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    });
    LineClient next(rig->port());
    EXPECT_EQ(reply_of(next), REFUSAL);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(rig->stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    sending = false;
    rig.reset();  // a sender still queued at the closed listening socket is reset
    sending_thread.join();
}

}  // namespace
