/*
 * Starts, watches and ends a private PostgreSQL as child processes, and runs SQL on it through
 * libpq. The constructor finds the programs, makes the directory, lets initdb fill it and then
 * tries ports until a server answers. Both initdb and postgres go through spawn(), which sends
 * their output to the one log that failures quote. m_pid carries the state between calls: positive
 * while a server is held, -1 once it has been reaped, and start(), stop() and remove() decide by
 * it. PostgresTest sits on top and shares one server between the tests of a suite.
 */
#include "postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tablekit_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::steady_clock;

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool is_executable(const fs::path &path) { return access(path.c_str(), X_OK) == 0; }

// A port that was free a moment ago: bound and released at once.
int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0, so bind lets the kernel choose a free port, and getsockname writes that
    // choice back into address.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(fd);
        throw_errno("bind");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// The child's wait status once it has ended, or false while it runs.
bool reap_if_ended(pid_t pid, int &status) {
    pid_t reaped;
    // With WNOHANG waitpid returns 0 while the child runs, which equals no child's pid, so the
    // result is false. The call that returns pid also releases it, so the caller must not wait for
    // that pid again.
    while ((reaped = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped < 0) throw_errno("waitpid");
    return reaped == pid;
}

// Waits for the child to end; one that overruns the limit is killed, and
// then the result is false.
bool wait_bounded(pid_t pid, seconds limit, int &status) {
    const auto deadline = steady_clock::now() + limit;
    while (!reap_if_ended(pid, status)) {
        if (steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // This wait needs no limit, since SIGKILL cannot be caught or ignored. It also reaps
            // the child, so callers may forget the pid whichever result they get.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The user that runs PostgreSQL when the tests run as root.
passwd *server_user() {
    if (passwd *user = getpwnam("postgres")) return user;
    if (passwd *user = getpwnam("nobody")) return user;
    throw std::runtime_error("running as root, and there is neither a postgres nor a nobody user");
}

}  // namespace

std::string postgres_bin_dir() {
    const fs::path root = "/usr/lib/postgresql";
    std::error_code error;
    int best_version = -1;
    std::string best;
    // With an error_code a missing root gives a loop of no steps instead of an exception, and so
    // an empty result.
    for (const fs::directory_entry &entry : fs::directory_iterator(root, error)) {
        const fs::path bin = entry.path() / "bin";
        // Versions compare as numbers, so 16 beats 9, which would win as text. A name that does
        // not start with a number counts as 0 and is still taken when nothing higher qualifies,
        // because the search starts from -1.
        const int version = std::atoi(entry.path().filename().c_str());
        if (version > best_version && is_executable(bin / "initdb") &&
            is_executable(bin / "postgres")) {
            best_version = version;
            best = bin.string();
        }
    }
    return best;
}

PostgresServer::PostgresServer() : m_bin(postgres_bin_dir()), m_uid(geteuid()), m_gid(getegid()) {
    if (m_bin.empty()) throw std::runtime_error("PostgreSQL is not installed");
    std::string pattern = (fs::temp_directory_path() / "tablekit-pg-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw_errno("mkdtemp");
    m_dir = pattern;
    try {
        make_cluster();
        // Another process may take the free port before the server binds it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = free_loopback_port();
            // False, the server ended early, leads to another port. A server that stays up but
            // never answers makes try_start() throw, which leaves the loop without further
            // attempts.
            if (try_start()) return;
        }
        throw std::runtime_error("postgres did not start:\n" + log());
    } catch (...) {
        // A constructor that throws gets no destructor call, so the directory and any server are
        // cleared away here. The exception already holds the log's text, which is deleted with the
        // directory.
        remove();
        throw;
    }
}

PostgresServer::~PostgresServer() { remove(); }

void PostgresServer::make_cluster() {
    if (geteuid() == 0) {
        const passwd *user = server_user();
        m_uid = user->pw_uid;
        m_gid = user->pw_gid;
        m_switch_user = true;
        // mkdtemp gives access to its caller alone, here root, so without the new owner initdb
        // could not create data/ inside.
        if (chown(m_dir.c_str(), m_uid, m_gid) != 0) throw_errno("chown " + m_dir);
    }
    int status = 0;
    const pid_t initdb = spawn({m_bin + "/initdb", "-D", m_dir + "/data", "-A", "trust", "-U",
                                "tablekit", "--no-sync", "--no-locale", "-E", "UTF8"});
    if (!wait_bounded(initdb, seconds(120), status) || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("initdb failed:\n" + log());
    }
}

void PostgresServer::remove() {
    // The check matters beyond saving work: kill() with -1 would signal every process the caller
    // is allowed to signal.
    if (m_pid > 0) {
        int status = 0;
        kill(m_pid, SIGQUIT);  // immediate shutdown: nothing here is kept
        wait_bounded(m_pid, seconds(30), status);
        m_pid = -1;
    }
    std::error_code error;
    fs::remove_all(m_dir, error);
}

std::string PostgresServer::uri(const std::string &database) const {
    return "postgresql://tablekit@127.0.0.1:" + std::to_string(m_port) + "/" + database;
}

std::string PostgresServer::create_database() {
    const std::string name = "tablekit_" + std::to_string(++m_databases);
    // The first call makes tablekit_1, the next tablekit_2. The statement runs on a connection to
    // the default database, as the new one does not exist yet.
    query_value(uri(), "CREATE DATABASE " + name);
    return uri(name);
}

void PostgresServer::stop() {
    if (m_pid < 0) return;
    int status = 0;
    kill(m_pid, SIGINT);
    const bool stopped = wait_bounded(m_pid, seconds(60), status);
    // Cleared before the throw as well: after a timeout wait_bounded() has killed and reaped the
    // server, so start() can still follow.
    m_pid = -1;
    if (!stopped) throw std::runtime_error("postgres did not stop within 60 s");
}

void PostgresServer::start() {
    if (m_pid > 0) return;
    // m_port is not chosen anew, so URIs handed out before the stop stay valid.
    if (!try_start()) throw std::runtime_error("postgres did not start again:\n" + log());
}

std::string PostgresServer::log() const {
    std::ifstream file(m_dir + "/server.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void PostgresServer::signal_all(int signal) const {
    // The main process comes first: once SIGSTOP holds it, it cannot fork another child that the
    // scan of /proc below would miss.
    kill(m_pid, signal);
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The parent's pid is the fourth field, after the command in
        // parentheses, which may itself hold spaces and parentheses.
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // For "41 (a) b) S 7 1" the last parenthesis is the one after b, which leaves " S 7 1":
        // state S, parent 7. Searching for the first one would cut inside the command.
        const std::size_t after = stat.rfind(')');
        if (after == std::string::npos) continue;
        std::istringstream fields(stat.substr(after + 1));
        std::string state;
        pid_t parent = -1;
        fields >> state >> parent;
        if (parent == m_pid) kill(std::stoi(name), signal);
    }
}

pid_t PostgresServer::spawn(const std::vector<std::string> &argv) const {
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    // The parent opens the log, so the child needs no rights to it after the change of user.
    // O_APPEND keeps the output of initdb and of each server start in one file.
    const int log_fd =
        open((m_dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log_fd < 0 || null_fd < 0) throw_errno("open");
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0) _exit(126);
        // The order is fixed: after setuid the child is no longer root and could change neither
        // its groups nor its gid.
        if (m_switch_user &&
            (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0)) {
            _exit(126);
        }
        // After the change of user, which clears it: the server dies with the test.
        if (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent) _exit(126);
        if (chdir(m_dir.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit leaves out the exit handlers and stream flushing
        // that belong to the parent; the parent learns of the failure from the wait status.
        _exit(127);
    }
    close(log_fd);
    close(null_fd);
    if (pid < 0) throw_errno("fork");
    return pid;
}

bool PostgresServer::try_start() {
    m_pid = spawn({m_bin + "/postgres", "-D", m_dir + "/data", "-p", std::to_string(m_port), "-c",
                   "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=", "-c",
                   "fsync=off", "-c", "shared_buffers=16MB"});
    const std::string ping = uri() + "?connect_timeout=5";
    const auto deadline = steady_clock::now() + seconds(60);
    while (steady_clock::now() < deadline) {
        int status = 0;
        // An ended server is noticed here at once instead of after the full 60 s. The pid is
        // reaped by then, so m_pid has to be reset before anything else could signal it.
        if (reap_if_ended(m_pid, status)) {
            m_pid = -1;
            return false;
        }
        if (PQping(ping.c_str()) == PQPING_OK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int status = 0;
    kill(m_pid, SIGKILL);
    wait_bounded(m_pid, seconds(10), status);
    m_pid = -1;
    throw std::runtime_error("postgres did not accept connections within 60 s:\n" + log());
}

std::string bytea_literal(const std::string &bytes) {
    std::string sql = "decode('";
    char pair[3];
    for (const char byte : bytes) {
        // The cast keeps a negative char from being widened with its sign: byte 0x80 would print
        // as ffffff80 and be cut to "ff" by the three-byte buffer. With it, the bytes "a" and
        // newline give decode('610a', 'hex').
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(byte));
        sql += pair;
    }
    return sql + "', 'hex')";
}

std::string query_value(const std::string &uri, const std::string &sql) {
    // A new connection for each call, so no session state carries over. The result is declared
    // after the connection and is therefore released first.
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(conn.get()));
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + PQerrorMessage(conn.get()));
    }
    // The text belongs to the result and is copied into the returned string before the result is
    // cleared. A NULL field also comes back as "".
    return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
}

bool wait_for_lock_waiters(const std::string &uri, int count, std::chrono::milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    // The condition is tested at the end, so even a limit of zero gets one look. The polling
    // session itself is running, not waiting for a lock, and does not add to the count.
    do {
        const std::string waiting =
            query_value(uri,
                        "SELECT count(*) FROM pg_stat_activity"
                        " WHERE wait_event_type = 'Lock' AND datname = current_database()");
        if (std::stoi(waiting) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (steady_clock::now() < deadline);
    return false;
}

std::unique_ptr<PostgresServer> PostgresTest::s_server;

void PostgresTest::SetUp() {
    if (postgres_bin_dir().empty()) {
        const char *const missing = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin)";
        if (std::getenv("CI") != nullptr) FAIL() << missing << ", and CI needs it";
        GTEST_SKIP() << missing;
    }
    // Only the first test of a suite pays for the start. If the constructor throws, s_server stays
    // empty and the next test tries again.
    if (!s_server) s_server = std::make_unique<PostgresServer>();
}

// GoogleTest calls this after a suite's last test; a later suite in the same process then starts a
// new server in SetUp().
void PostgresTest::TearDownTestSuite() { s_server.reset(); }

}  // namespace tablekit_test
