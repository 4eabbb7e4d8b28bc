#include "table_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "listener.h"
#include "loaded_store_check.h"

namespace {

const char REFUSAL[] = "ERROR \"too many connections\"\n";
constexpr std::uint64_t LISTEN_ID = 1;
constexpr std::uint64_t SIGNAL_ID = 2;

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

// Each connection holds a descriptor; the usual soft limit of 1024 would cap
// the connections far below what the machine can serve.
void allow_all_descriptors() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

std::string seconds(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000);
    return text;
}

// Puts a store's tables into the registry at start, charged to its budget,
// and checks that the protocol can carry them (see LoadedStoreCheck).
class RegistryLoader final : public StoreLoader {
  public:
    // path: the store's, for the text of a corrupt one; too_big: the
    // StoreError text for a store that the budget cannot hold.
    RegistryLoader(TableRegistry &tables, const std::string &path, const std::string &too_big)
        : m_tables(tables), m_check(path), m_too_big(too_big) {}

    void table(const std::string &name) override {
        m_check.table(name);
        m_table = m_tables.add_loaded(name);
        if (!m_table) {
            throw StoreError(m_too_big);
        }
        ++m_table_count;
    }
    void cell(const std::string &key, const std::string &value) override {
        m_check.cell(key, value);
        if (!m_table->data().set_committed(key, value)) {
            throw StoreError(m_too_big);
        }
        ++m_cell_count;
    }

    std::size_t tables() const { return m_table_count; }
    std::size_t cells() const { return m_cell_count; }

    // Throws StoreError when a check failed: see LoadedStoreCheck::finish.
    void finish() { m_check.finish(); }

  private:
    TableRegistry &m_tables;
    LoadedStoreCheck m_check;
    const std::string m_too_big;
    std::shared_ptr<TableEntry> m_table;
    std::size_t m_table_count = 0;
    std::size_t m_cell_count = 0;
};

bool watch(int epoll_fd, int fd, std::uint64_t id) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

TableServer::TableServer(const ServerOptions &options)
    : m_options(options), m_log(options.verbose), m_tables(options.memory_mib << 20) {}

int TableServer::run() {
    // A shell starts background jobs with SIGINT ignored; an ignored signal
    // never reaches a signalfd, so take both back before blocking them.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A file size limit must fail the store's write (EFBIG), which answers
    // FAILED, rather than end the server.
    signal(SIGXFSZ, SIG_IGN);
    allow_all_descriptors();
    if (!m_log.start()) {
        return 1;
    }

    std::string store_report;
    if (!open_store(store_report)) {
        return 1;
    }
    std::string error;
    const int listen_fd = open_listener(m_options.address, m_options.port, error);
    if (listen_fd < 0) {
        m_log.line(error);
        return 1;
    }
    fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    m_reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);

    const ConnectionLimits limits{m_options.idle_timeout, m_options.hold_timeout};
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        m_workers.push_back(std::make_unique<Worker>(*m_sessions, limits, m_log, m_open));
        if (!m_workers.back()->start()) {
            m_log.line(std::string("cannot start a worker: ") + std::strerror(errno));
            m_workers.pop_back();
            break;
        }
    }
    int status = 1;
    if (signal_fd < 0 || m_workers.size() != cores) {
        if (signal_fd < 0) {
            m_log.line(std::string("signalfd: ") + std::strerror(errno));
        }
    } else {
        const std::string endpoint = local_endpoint(listen_fd);
        m_log.line("started on " + endpoint + " with " + std::to_string(cores) +
                   " workers; at most " + std::to_string(m_options.max_connections) +
                   " connections, " + std::to_string(m_options.memory_mib) +
                   " MiB for tables; transactions end after " + seconds(m_options.idle_timeout) +
                   " idle or " + seconds(m_options.hold_timeout) + " holding a table");
        if (!store_report.empty()) {
            m_log.line(store_report);
        }
        // Readiness goes out last, so whoever waits for it finds the start
        // lines already in the log.
        m_log.flush();
        std::printf("table_server: listening on %s\n", endpoint.c_str());
        std::fflush(stdout);
        status = accept_until_stopped(listen_fd, signal_fd);
    }
    close(listen_fd);
    for (auto &worker : m_workers) {
        worker->announce_stop();
    }
    for (auto &worker : m_workers) {
        worker->stop();
    }
    for (auto &worker : m_workers) {
        worker->join();
    }
    if (m_file_store) {
        m_file_store->stop();
        if (m_file_store->needs_restart()) {
            m_log.line("stopping: after a failure of table store " + m_options.store +
                       " what its file holds is unknown; a restart reads it afresh");
            status = 1;
        }
    }
    m_log.report_refusals(m_tables.take_memory_refusals());
    if (status == 0) {
        m_log.line("stopped");
    }
    if (signal_fd >= 0) {
        close(signal_fd);
    }
    if (m_reserve_fd >= 0) {
        close(m_reserve_fd);
    }
    return status;
}

bool TableServer::open_store(std::string &report) {
    if (m_options.store.empty()) {
        m_sessions = std::make_unique<LocalSessions>(m_tables);
        return true;
    }
    return is_postgresql_uri(m_options.store) ? open_pg_store(report) : open_file_store(report);
}

bool TableServer::open_file_store(std::string &report) {
    const std::string &path = m_options.store;
    FileStore::Options options;
    options.sync = m_options.sync;
    options.log = [this](const std::string &line) { m_log.store_failure(line); };
    const auto start = std::chrono::steady_clock::now();
    try {
        m_file_store = std::make_unique<FileStore>(path, options);
        RegistryLoader loader(m_tables, path,
                              "table store " + path + " does not fit in the " +
                                  std::to_string(m_options.memory_mib) + " MiB for tables (-m)");
        m_file_store->load(loader);
        loader.finish();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        report = "table store " + path + " (sync " +
                 (m_options.sync == SyncMode::always ? "always" : "second") +
                 "): " + count_of(loader.tables(), "table") + " and " +
                 count_of(loader.cells(), "cell") + " loaded in " + seconds(took);
    } catch (const StoreError &e) {
        m_file_store.reset();
        m_log.line(e.what());
        return false;
    }
    m_sessions = std::make_unique<LocalSessions>(m_tables, m_file_store.get());
    return true;
}

bool TableServer::open_pg_store(std::string &report) {
    try {
        // PostgreSQL's idle limit backs up the server's own hold limit, which
        // ends a transaction sooner while the server is well.
        m_pg_store =
            std::make_unique<PgStore>(m_options.store, m_options.pool_size, m_options.hold_timeout);
    } catch (const PgStoreError &e) {
        m_log.line(e.what());
        return false;
    }
    report = "tables in PostgreSQL at " + m_pg_store->target() + " over at most " +
             std::to_string(m_options.pool_size) + " connections and one more";
    // Each store call waits for a connection and a table at most as long as
    // a transaction may hold one, as a local waiter does.
    m_sessions = std::make_unique<PgSessions>(*m_pg_store, m_options.hold_timeout);
    return true;
}

int TableServer::accept_until_stopped(int listen_fd, int signal_fd) {
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0 || !watch(epoll_fd, listen_fd, LISTEN_ID) ||
        !watch(epoll_fd, signal_fd, SIGNAL_ID)) {
        m_log.line(std::string("epoll: ") + std::strerror(errno));
        if (epoll_fd >= 0) {
            close(epoll_fd);
        }
        return 1;
    }
    int status = -1;
    auto next_report = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (status < 0) {
        epoll_event events[2];
        const int count = epoll_wait(epoll_fd, events, 2, 1000);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == SIGNAL_ID) {
                status = 0;
            } else if (!accept_pending(listen_fd)) {
                status = 1;
            }
        }
        if (m_file_store && m_file_store->needs_restart()) {
            status = 1;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_report) {
            m_log.report_refusals(m_tables.take_memory_refusals());
            next_report = now + std::chrono::seconds(1);
        }
    }
    close(epoll_fd);
    return status;
}

bool TableServer::accept_pending(int listen_fd) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EMFILE || error == ENFILE) {
                // Make room for one descriptor, refuse the client with it and
                // keep the room for the next time.
                if (m_reserve_fd < 0) {
                    return true;
                }
                close(m_reserve_fd);
                fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    refuse(fd);
                    m_log.refused_for_descriptors();
                }
                m_reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    return true;
                }
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return true;
            }
            if (!is_transient_accept_error(error)) {
                m_log.line(std::string("accept: ") + std::strerror(error));
                return false;
            }
            if (error == ENOBUFS || error == ENOMEM) {
                return true;  // short of kernel memory: try again on the next turn
            }
            continue;
        }
        if (m_open.load(std::memory_order_relaxed) >= m_options.max_connections) {
            refuse(fd);
            m_log.refused_for_cap();
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        m_open.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t id = m_next_id++;
        m_log.opened(id, fd);
        m_workers[m_next_worker]->add(fd, id);
        m_next_worker = (m_next_worker + 1) % m_workers.size();
    }
}

void TableServer::refuse(int fd) {
    // The socket is new, so its buffer has room for the line: one send is enough.
    [[maybe_unused]] ssize_t sent = send(fd, REFUSAL, sizeof REFUSAL - 1, MSG_NOSIGNAL);
    // What the client sent already would make close() reset the connection
    // and could discard the line before the client reads it.
    char ignored[4096];
    while (recv(fd, ignored, sizeof ignored, 0) > 0) {
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}
