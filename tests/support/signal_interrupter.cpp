#include "signal_interrupter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace tablekit_test {
namespace {

std::atomic<int> s_deliveries{0};
struct sigaction s_previous_action;

void count_delivery(int) { s_deliveries.fetch_add(1); }

// The state letter of a thread's stat line: 'S' while it sleeps in an
// interruptible wait such as a blocked read().
char state_in(const std::string &stat) {
    // The command name in parentheses may hold blanks; the state follows it.
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The state letter of /proc/<pid>/task/<tid>/stat.
char thread_state(pid_t pid, pid_t tid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return state_in(line);
}

// The whole of a small /proc file through a descriptor opened on it; empty
// when it cannot be read.
std::string read_whole(int fd) {
    char buffer[512];
    const ssize_t got = pread(fd, buffer, sizeof buffer - 1, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

int open_task_file(pid_t tid, const char *name) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    return fd;
}

// Polls until seen() holds; false once deadline has passed.
template <class Condition>
bool poll_until(Condition seen, std::chrono::steady_clock::time_point deadline) {
    while (!seen()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// True when each thread of process pid, looked at in turn, sleeps.
bool all_asleep(pid_t pid) {
    std::error_code error;
    bool any = false;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (thread_state(pid, tid) != 'S') {
            return false;
        }
        any = true;
    }
    return any && !error;
}

}  // namespace

pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

InterruptingSignal::InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = count_delivery;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the interrupted call fails with EINTR
    if (sigaction(SIGUSR1, &action, &s_previous_action) < 0) {
        throw std::runtime_error("sigaction SIGUSR1 failed");
    }
    s_deliveries.store(0);
}

InterruptingSignal::~InterruptingSignal() { sigaction(SIGUSR1, &s_previous_action, nullptr); }

bool InterruptingSignal::interrupt_when_blocked(pid_t tid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!poll_until([tid] { return thread_state(getpid(), tid) == 'S'; }, deadline)) return false;
    const int before = s_deliveries.load();
    if (syscall(SYS_tgkill, getpid(), tid, SIGUSR1) < 0) return false;
    return poll_until([before] { return s_deliveries.load() != before; }, deadline);
}

ThreadProbe::ThreadProbe(pid_t tid)
    : m_stat(open_task_file(tid, "stat")), m_syscall(open_task_file(tid, "syscall")) {}

ThreadProbe::~ThreadProbe() {
    close(m_stat);
    close(m_syscall);
}

bool ThreadProbe::sleeping_in(long call) const {
    // The first field of syscall is the call's number ("running" when in none).
    const std::string calls = read_whole(m_syscall);
    char *end = nullptr;
    if (calls.empty() || std::strtol(calls.c_str(), &end, 10) != call || end == calls.c_str()) {
        return false;
    }
    return state_in(read_whole(m_stat)) == 'S';
}

bool ThreadProbe::wait_until_sleeping_in(long call, std::chrono::milliseconds limit) const {
    return poll_until([this, call] { return sleeping_in(call); },
                      std::chrono::steady_clock::now() + limit);
}

bool wait_until_sleeping_in(pid_t tid, long call, std::chrono::milliseconds limit) {
    return ThreadProbe(tid).wait_until_sleeping_in(call, limit);
}

bool wait_until_asleep(pid_t pid, std::chrono::milliseconds limit) {
    return poll_until([pid] { return all_asleep(pid); }, std::chrono::steady_clock::now() + limit);
}

int InterruptingSignal::delivered() const { return s_deliveries.load(); }

}  // namespace tablekit_test
