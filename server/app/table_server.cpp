#include "table_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "acceptor.h"
#include "listener.h"
#include "loaded_store_check.h"
#include "metrics_endpoint.h"
#include "server_metrics.h"

namespace {

// Descriptors that the server may open for a moment once it serves, beside
// those it holds: a connection being refused past the cap, and what
// libraries open briefly (SQLite syncing a directory, libpq reading a
// password file or looking up a host, a sanitizer's pipe).
constexpr long PASSING_DESCRIPTORS = 4;

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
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

long descriptor_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<long>(files.rlim_cur);
}

// The descriptors open in the process; -1 when they cannot be counted.
long open_descriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        // No descriptor left to look with: every one is taken.
        return errno == EMFILE ? descriptor_limit() : -1;
    }
    long count = -1;  // the directory's own descriptor
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// A worker per CPU that the process may run on (taskset, a cpuset), not per
// CPU of the machine.
int usable_cpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        return std::max(1, CPU_COUNT(&cpus));
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Tells the service manager that started the server (systemd with
// Type=notify) of a change of state; without NOTIFY_SOCKET it does nothing.
void notify_service_manager(ServerLog &log, const char *state) {
    const int sent = sd_notify(0, state);
    if (sent < 0) {
        log.line(std::string("cannot tell the service manager ") + state + ": " +
                     std::strerror(-sent),
                 LogLevel::warning);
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
    // Closing the terminal that started the server must not end it.
    signal(SIGHUP, SIG_IGN);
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
        m_log.line(error, LogLevel::error);
        return 1;
    }
    fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    int status = 1;
    if (signal_fd < 0) {
        m_log.line(std::string("signalfd: ") + std::strerror(errno), LogLevel::error);
    } else {
        status = serve(listen_fd, signal_fd, store_report);
    }
    close(listen_fd);
    // The workers wait for the store's answers, which a PostgreSQL that has
    // stopped answering must not hold up for long.
    if (m_pg_store) {
        m_pg_store->stop_soon();
    }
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
                           " what its file holds is unknown; a restart reads it afresh",
                       LogLevel::error);
            status = 1;
        }
    }
    report();
    if (status == 0) {
        m_log.line("stopped", LogLevel::info);
    }
    if (signal_fd >= 0) {
        close(signal_fd);
    }
    return status;
}

int TableServer::serve(int listen_fd, int signal_fd, const std::string &store_report) {
    Acceptor acceptor(
        listen_fd, signal_fd, m_log,
        {[this] { return m_open.load(std::memory_order_relaxed) >= m_max_connections; },
         [this](int fd) { admit(fd); },
         [this] {
             report();
             // A file store whose file failed stops the server (see FileStore).
             return !(m_file_store && m_file_store->needs_restart());
         }},
        &m_accept_metrics);
    if (!acceptor.open()) {
        m_log.line(std::string("epoll: ") + std::strerror(errno), LogLevel::error);
        return 1;
    }
    if (!start_workers()) {
        return 1;
    }
    // Before the count of the server's descriptors, which holds its own.
    MetricsEndpoint metrics([this] {
        MetricsSources sources;
        sources.workers = &m_workers;
        sources.accept = &m_accept_metrics;
        sources.tables = m_pg_store ? nullptr : &m_tables;
        sources.memory_limit = m_options.memory_mib << 20;
        sources.file_store = m_file_store.get();
        sources.file_path = m_options.store;
        sources.pg_store = m_pg_store.get();
        sources.version = TABLEKIT_VERSION;
        sources.started = m_started;
        return metrics_page(sources);
    });
    std::string metrics_line;
    if (!start_metrics(metrics, metrics_line)) {
        return 1;
    }
    // Counted once every descriptor of the server's own is open.
    const long room = connection_room();
    if (room < 1) {
        m_log.line("the limit of " + std::to_string(descriptor_limit()) +
                       " open files leaves no room for connections beside the server's own " +
                       std::to_string(descriptor_limit() - room),
                   LogLevel::error);
        return 1;
    }
    m_max_connections = static_cast<int>(std::min<long>(m_options.max_connections, room));
    const std::string endpoint = local_endpoint(listen_fd);
    m_log.line(start_line(endpoint), LogLevel::info);
    if (!store_report.empty()) {
        m_log.line(store_report, LogLevel::info);
    }
    if (!metrics_line.empty()) {
        m_log.line(metrics_line);
    }
    // Readiness goes out last, so whoever waits for it finds the start
    // lines already in the log.
    m_log.flush();
    std::printf("table_server: listening on %s\n", endpoint.c_str());
    std::fflush(stdout);
    notify_service_manager(m_log, "READY=1");
    const int status = acceptor.run();
    notify_service_manager(m_log, "STOPPING=1");
    return status;
}

bool TableServer::start_workers() {
    const ConnectionLimits limits{m_options.idle_timeout, m_options.hold_timeout};
    const int count = m_options.workers > 0 ? m_options.workers : usable_cpus();
    for (int i = 0; i < count; ++i) {
        m_workers.push_back(std::make_unique<Worker>(*m_sessions, limits, m_log, m_open));
        if (!m_workers.back()->start()) {
            m_log.line(std::string("cannot start a worker: ") + std::strerror(errno),
                       LogLevel::error);
            m_workers.pop_back();
            return false;
        }
    }
    return true;
}

long TableServer::connection_room() const {
    const long held = open_descriptors();
    if (held < 0) {
        return m_options.max_connections;  // nothing to go by: trust -c
    }
    const long later =
        PASSING_DESCRIPTORS + (m_pg_store ? static_cast<long>(m_options.pool_size) + 1 : 0) +
        (m_options.metrics_port.empty() ? 0 : static_cast<long>(MetricsEndpoint::MAX_SCRAPES));
    return descriptor_limit() - held - later;
}

std::string TableServer::start_line(const std::string &endpoint) const {
    std::string line = "started on " + endpoint + " with " + count_of(m_workers.size(), "worker") +
                       "; at most " + std::to_string(m_max_connections) + " connections";
    if (m_max_connections < m_options.max_connections) {
        line += " (lowered from " + std::to_string(m_options.max_connections) +
                " to fit the limit of " + std::to_string(descriptor_limit()) + " open files)";
    }
    // The tables of PostgreSQL are not held in this server's memory.
    if (!m_pg_store) {
        line += ", " + std::to_string(m_options.memory_mib) + " MiB for tables";
    }
    return line + "; transactions end after " + seconds(m_options.idle_timeout) + " idle or " +
           seconds(m_options.hold_timeout) + " holding a table";
}

bool TableServer::open_store(std::string &report) {
    if (m_options.store.empty()) {
        m_sessions = std::make_unique<LocalSessionFactory>(m_tables);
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
        m_log.line(e.what(), LogLevel::error);
        return false;
    }
    m_sessions = std::make_unique<LocalSessionFactory>(m_tables, m_file_store.get());
    return true;
}

bool TableServer::open_pg_store(std::string &report) {
    try {
        // PostgreSQL's idle limit backs up the server's own hold limit, which
        // ends a transaction sooner while the server is well.
        m_pg_store = std::make_unique<PgStore>(
            m_options.store, m_options.pool_size, m_options.hold_timeout,
            [this](const std::string &line, bool trouble) {
                m_log.line(line, trouble ? LogLevel::error : LogLevel::info);
            });
    } catch (const PgStoreError &e) {
        m_log.line(e.what(), LogLevel::error);
        return false;
    }
    report = "tables in PostgreSQL at " + m_pg_store->target() + " over at most " +
             std::to_string(m_options.pool_size) + " connections and one more";
    // Each store call waits for a connection and a table at most as long as
    // a transaction may hold one, as a local waiter does.
    m_sessions = std::make_unique<PgSessions>(*m_pg_store, m_options.hold_timeout);
    return true;
}

bool TableServer::start_metrics(MetricsEndpoint &endpoint, std::string &line) {
    if (m_options.metrics_port.empty()) {
        return true;
    }
    std::string error;
    const std::string where =
        endpoint.start(m_options.metrics_address, m_options.metrics_port, error);
    if (where.empty()) {
        m_log.line(error, LogLevel::error);
        return false;
    }
    line = "metrics on http://" + where + "/metrics";
    return true;
}

void TableServer::report() {
    m_log.report_refusals(m_tables.take_memory_refusals());
    static constexpr std::array<RollbackCause, 3> REPORTED = {
        RollbackCause::idle_timer, RollbackCause::hold_timer, RollbackCause::deadlock};
    static constexpr std::array<const char *, 3> WHY = {"idle timeout", "hold timeout", "deadlock"};
    const auto workers = worker_metrics(m_workers);
    for (std::size_t i = 0; i < REPORTED.size(); ++i) {
        std::uint64_t total = 0;
        for (const ConnectionMetrics *worker : workers) {
            total += worker->rolled_back[REPORTED[i]].value();
        }
        m_log.report_rollbacks(total - m_rollbacks_reported[i], WHY[i]);
        m_rollbacks_reported[i] = total;
    }
}

void TableServer::admit(int fd) {
    m_accept_metrics.accepted.add();
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_open.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t id = m_next_id++;
    m_log.opened(id, fd);
    m_workers[m_next_worker]->add(fd, id);
    m_next_worker = (m_next_worker + 1) % m_workers.size();
}
