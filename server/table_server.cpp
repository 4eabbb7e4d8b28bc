#include "table_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "listener.h"
#include "session.h"
#include "sysutil.h"

namespace {

// The decoder's regular expressions recurse once per byte of an argument: a
// 1 KiB argument needs about 350 KiB of stack, some 1.2 MiB under the
// sanitizers; the stack leaves room above that. Only the pages a thread
// touches cost memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t SESSION_STACK_SIZE = size_t{4} << 20;
#else
constexpr size_t SESSION_STACK_SIZE = size_t{1} << 20;
#endif

// How often the supervisor looks for idle transactions, at most.
constexpr std::chrono::milliseconds MAX_SWEEP_INTERVAL{100};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Errors of accept that concern one pending connection or a passing
// shortage, not the listening socket.
bool is_transient_accept_error(int error) {
    return error != EBADF && error != EINVAL && error != ENOTSOCK && error != EFAULT;
}

bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Each connection holds a descriptor; the usual soft limit of 1024 would cap
// the connections far below what the machine can serve.
void allow_all_descriptors() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

TableServer::TableServer(const ServerOptions &options) : m_options(options) {}

int TableServer::run() {
    // A shell starts background jobs with SIGINT ignored; an ignored signal
    // never reaches sigtimedwait, so take both back before blocking them.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    allow_all_descriptors();

    std::string error;
    int listen_fd = open_listener(m_options.address, m_options.port, error);
    if (listen_fd < 0) {
        std::fprintf(stderr, "table_server: %s\n", error.c_str());
        return 1;
    }
    std::printf("table_server: listening on %s\n", local_endpoint(listen_fd).c_str());
    std::fflush(stdout);

    std::thread supervisor(&TableServer::supervise, this, listen_fd);
    int status = accept_connections(listen_fd);
    m_stopping = true;
    shut_down_all_connections();
    supervisor.join();
    close(listen_fd);
    return status;
}

int TableServer::accept_connections(int listen_fd) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            start_session(fd);
            continue;
        }
        int error = errno;
        if (m_stopping) {
            return 0;
        }
        if (!is_transient_accept_error(error)) {
            std::fprintf(stderr, "table_server: accept: %s\n", std::strerror(error));
            return 1;
        }
        if (is_resource_shortage(error)) {
            // Out of descriptors or memory: let connections end before trying again.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void TableServer::start_session(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ConnectionList::iterator connection;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        connection = m_connections.emplace(m_connections.end(), fd);
    }
    auto start = std::make_unique<SessionStart>(SessionStart{this, connection});
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, SESSION_STACK_SIZE);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int code = pthread_create(&thread, &attributes, session_thread, start.get());
    pthread_attr_destroy(&attributes);
    if (code != 0) {
        std::fprintf(stderr, "table_server: cannot start a connection thread: %s\n",
                     std::strerror(code));
        finish(connection);
        return;
    }
    start.release();  // the thread owns it now
}

void *TableServer::session_thread(void *start) {
    std::unique_ptr<SessionStart> owned(static_cast<SessionStart *>(start));
    try {
        owned->server->serve(*owned->connection);
    } catch (const std::exception &) {
        // Out of memory inside one session ends that connection only.
    }
    owned->server->finish(owned->connection);
    return nullptr;
}

namespace {

// Lets a connection's thread sleep while its request is parked.
class BlockingWaker : public Waker {
  public:
    void wake() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_woken = true;
        m_changed.notify_one();
    }
    void wait() {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [this] { return m_woken; });
        m_woken = false;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_woken = false;
};

}  // namespace

void TableServer::serve(Connection &connection) {
    const int64_t idle_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m_options.idle_timeout).count();
    rio_buffer input;
    rio_attach(&input, connection.fd);
    BlockingWaker waker;
    Session session(m_tables, waker);
    char line[REQUEST_READ_LIMIT + 1];
    for (;;) {
        ssize_t length = rio_readlineb(&input, line, sizeof line);
        if (length <= 0) {
            return;  // end of stream, a failed read, or a shutdown by the supervisor
        }
        Reply reply = session.handle(std::string(line, static_cast<size_t>(length)));
        while (reply.parked) {
            waker.wait();
            reply = session.resume();
        }
        connection.idle_deadline.store(session.in_transaction() ? now_ns() + idle_ns : 0,
                                       std::memory_order_relaxed);
        if (rio_writen(connection.fd, reply.line.data(), reply.line.size()) < 0 ||
            reply.close_after) {
            return;
        }
    }
}

void TableServer::finish(ConnectionList::iterator connection) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Closed under the lock so that the supervisor never shuts down a number
    // that the next accept has reused.
    close(connection->fd);
    m_connections.erase(connection);
    if (m_connections.empty()) {
        // Notified under the lock: once run() sees the list empty it may return
        // and destroy this object.
        m_all_finished.notify_all();
    }
}

void TableServer::supervise(int listen_fd) {
    const sigset_t signals = stop_signals();
    auto interval = std::clamp<std::chrono::milliseconds>(
        m_options.idle_timeout / 4, std::chrono::milliseconds(1), MAX_SWEEP_INTERVAL);
    timespec tick{0, static_cast<long>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count())};
    while (!m_stopping) {
        int signal_number = sigtimedwait(&signals, nullptr, &tick);
        if (signal_number == SIGINT || signal_number == SIGTERM) {
            m_stopping = true;
            shutdown(listen_fd, SHUT_RDWR);  // ends the accept() that run() waits in
            return;
        }
        shut_down_idle_transactions();
    }
}

void TableServer::shut_down_idle_transactions() {
    const int64_t now = now_ns();
    std::lock_guard<std::mutex> guard(m_mutex);
    for (Connection &connection : m_connections) {
        int64_t deadline = connection.idle_deadline.load(std::memory_order_relaxed);
        if (deadline != 0 && deadline <= now && !connection.shut_down) {
            shutdown(connection.fd, SHUT_RDWR);
            connection.shut_down = true;
        }
    }
}

void TableServer::shut_down_all_connections() {
    std::unique_lock<std::mutex> guard(m_mutex);
    for (Connection &connection : m_connections) {
        if (!connection.shut_down) {
            shutdown(connection.fd, SHUT_RDWR);
            connection.shut_down = true;
        }
    }
    m_all_finished.wait(guard, [this] { return m_connections.empty(); });
}
