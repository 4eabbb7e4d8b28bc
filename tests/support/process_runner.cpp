/*
 * Runs a program as a child process, keeps its standard output and error in memory files, and
 * turns its end into a ProcessResult. The ChildProcess constructor prepares descriptors, signals,
 * environment and affinity before it spawns; from then on a pidfd tells when the child has ended.
 * wait() polls that up to the deadline, reaps the child and stores the result, and m_reaped then
 * stops other methods from signalling a pid that may have passed to another process. The remaining
 * functions read /proc for a process's memory use and for the moment when its threads all sleep.
 */
#include "process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char **environ;

namespace tablekit_test {
namespace {

[[noreturn]] void throw_errno(const std::string &what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// Called through syscall(): the C library's declaration of pidfd_open lacks
// C linkage in some releases.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Owns the spawn attribute objects so that every exit path destroys them.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;
};

// Gives the calling thread an affinity for its life, and takes it back. A
// child that the thread spawns meanwhile starts with that affinity.
class ThreadAffinity {
  public:
    // An empty list leaves the thread as it is: m_set stays false, and the destructor then
    // restores nothing.
    explicit ThreadAffinity(const std::vector<int> &cpus) {
        if (cpus.empty()) return;
        if (sched_getaffinity(0, sizeof m_saved, &m_saved) != 0)
            throw_errno("sched_getaffinity", errno);
        cpu_set_t wanted;
        CPU_ZERO(&wanted);
        for (int cpu : cpus) CPU_SET(cpu, &wanted);
        if (sched_setaffinity(0, sizeof wanted, &wanted) != 0)
            throw_errno("sched_setaffinity", errno);
        m_set = true;
    }
    ~ThreadAffinity() {
        if (m_set) sched_setaffinity(0, sizeof m_saved, &m_saved);
    }
    ThreadAffinity(const ThreadAffinity &) = delete;
    ThreadAffinity &operator=(const ThreadAffinity &) = delete;

  private:
    cpu_set_t m_saved{};
    bool m_set = false;
};

// The test's environment with the entries of extra in place of its own
// variables of those names.
std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The name keeps its equals sign, so only whole names match: "HOME=/root" gives "HOME=",
        // which "HOME=/tmp" in extra replaces and "HOMEDIR=/tmp" does not.
        const std::string name = text.substr(0, text.find('=') + 1);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string &e) {
            return e.compare(0, name.size(), name) == 0;
        });
        if (!replaced) entries.push_back(text);
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

}  // namespace

std::vector<int> usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) throw_errno("sched_getaffinity", errno);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

int make_capture_file(const char *name) {
    // A memory file takes the output without a reader, whereas a full pipe would block the child
    // until someone drained it. Close-on-exec keeps this descriptor out of the child; the copy
    // that dup2 makes there lacks the flag and survives.
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) throw_errno("memfd_create", errno);
    return fd;
}

std::string read_capture_file(int fd) {
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        // The child writes through a duplicate that shares this file's offset. pread takes its own
        // offset and leaves the shared one alone, so reading while the child runs does not shift
        // where its next write lands.
        ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
}

void record_wait_status(int wait_status, ProcessResult &result) {
    // An exit with status 3 sets exited and exit_status; death by SIGKILL sets term_signal to 9
    // and leaves exited untouched.
    if (WIFEXITED(wait_status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        result.term_signal = WTERMSIG(wait_status);
    }
}

std::string program_path(const std::string &name) {
    return std::string(TABLEKIT_BIN_DIR) + "/" + name;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const ProcessOptions &options) {
    if (argv.empty()) throw std::runtime_error("ChildProcess: empty argument list");
    // posix_spawn has no attribute for it: the child inherits the thread's.
    const ThreadAffinity affinity(options.cpus);
    m_out_fd = make_capture_file("child-stdout");
    m_err_fd = make_capture_file("child-stderr");

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.stdout_path.empty()) {
        posix_spawn_file_actions_adddup2(&setup.actions, m_out_fd, STDOUT_FILENO);
    } else {
        // Without O_CREAT the path must already exist, or the spawn fails. The output then
        // bypasses m_out_fd, so the result's out stays empty and wait_for_output() finds no text.
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, options.stdout_path.c_str(),
                                         O_WRONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&setup.actions,
                                     options.stderr_fd >= 0 ? options.stderr_fd : m_err_fd,
                                     STDERR_FILENO);
    // File actions run in the child in the order they were added. Coming last, these can also
    // close descriptors 0 to 2 after the redirections above.
    for (int fd : options.closed_fds) posix_spawn_file_actions_addclose(&setup.actions, fd);

    // A test process may ignore SIGPIPE or block signals; the program under
    // test must start as it would from a shell.
    sigset_t all_signals;
    sigset_t no_signals;
    sigfillset(&all_signals);
    sigemptyset(&no_signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
    posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> environment = child_environment(options.environment);
    std::vector<char *> envp;
    // These pointers lead into the strings of environment, which must stay unchanged until
    // posix_spawn returns.
    for (std::string &entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The limit runs from before the spawn, so whatever the test does between construction and
    // wait() uses it up too.
    m_deadline = std::chrono::steady_clock::now() + options.time_limit;
    // posix_spawn takes args[0] as a path and does not search PATH. It returns its error number
    // rather than setting errno, which is why throw_errno() here takes the error as an argument.
    int error =
        posix_spawn(&m_pid, args[0], &setup.actions, &setup.attributes, args.data(), envp.data());
    if (error != 0) {
        close(m_out_fd);
        close(m_err_fd);
        throw_errno("posix_spawn " + argv[0], error);
    }
    // The child is not reaped yet, so its pid cannot have been reused, even if it has already
    // ended.
    m_pidfd = open_pidfd(m_pid);
    if (m_pidfd < 0) {
        // The error is saved first because the cleanup calls may change errno. The cleanup is done
        // by hand, since the destructor does not run when the constructor throws.
        int open_error = errno;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        close(m_out_fd);
        close(m_err_fd);
        throw_errno("pidfd_open", open_error);
    }
}

ChildProcess::~ChildProcess() {
    // A child nobody waited for is killed and reaped here, so a test that fails halfway leaves
    // neither a running program nor a zombie.
    if (!m_reaped) {
        kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(m_pidfd);
    close(m_out_fd);
    close(m_err_fd);
}

void ChildProcess::send_signal(int signal_number) const {
    // Once reaped, the pid may belong to an unrelated process, so the signal is dropped.
    if (!m_reaped) kill(m_pid, signal_number);
}

void ChildProcess::reap(int wait_status) {
    m_reaped = true;
    record_wait_status(wait_status, m_result);
    // Read only after the child has ended, so everything it wrote itself is included.
    m_result.out = read_capture_file(m_out_fd);
    m_result.err = read_capture_file(m_err_fd);
}

ProcessResult ChildProcess::wait() {
    // The child can be reaped only once; later calls return the stored result.
    if (m_reaped) return m_result;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_deadline - std::chrono::steady_clock::now());
    pollfd ready{m_pidfd, POLLIN, 0};
    int polled;
    do {
        // A deadline that has already passed gives a timeout of 0: poll then only checks whether
        // the child has ended, and one that has is not reported as timed out.
        polled = poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    } while (polled < 0 && errno == EINTR);
    // Zero means the pidfd did not become readable in time. The kill lets the waitpid below
    // return, and the result normally shows both timed_out and SIGKILL as term_signal.
    if (polled == 0) {
        m_result.timed_out = true;
        kill(m_pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) throw_errno("waitpid", errno);
    }
    reap(status);
    return m_result;
}

bool ChildProcess::wait_for_output(const std::string &text, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (output_so_far().find(text) != std::string::npos) return true;
        pollfd ready{m_pidfd, POLLIN, 0};
        // The second look closes a gap: the child may write the text and end just after the first
        // look found nothing. Once it has ended, its own output is complete and this answer is
        // final, so the rest of the limit is not waited out.
        if (m_reaped || poll(&ready, 1, 0) > 0)
            return output_so_far().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string ChildProcess::output_so_far() const { return read_capture_file(m_out_fd); }

std::string ChildProcess::errors_so_far() const { return read_capture_file(m_err_fd); }

ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options) {
    // Should wait() throw, the destructor of child still kills and reaps the process.
    ChildProcess child(argv, options);
    return child.wait();
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string field;
    while (status >> field) {
        // A line such as "VmRSS:    5120 kB" gives 5120. A process that is gone has no file to
        // read, and a zombie has no such line; both end in -1.
        if (field == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    }
    return -1;
}

namespace {

// A thread's scheduler state: its state letter and its voluntary and
// involuntary context switches, from /proc/<pid>/task/<tid>/status.
struct ThreadState {
    std::string tid;
    char state = '?';
    long switches = -1;
    bool operator==(const ThreadState &other) const {
        return tid == other.tid && state == other.state && switches == other.switches;
    }
};

// Every thread of pid, in the order of the task directory; empty when it
// cannot be read.
std::vector<ThreadState> thread_states(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::vector<ThreadState> states;
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) return states;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // A thread can end between the directory read and the opening of its status file. It then
        // keeps the defaults '?' and -1, which all_asleep() rejects.
        ThreadState thread;
        thread.tid = entry->d_name;
        std::ifstream status(tasks + "/" + thread.tid + "/status");
        std::string field;
        long voluntary = -1;
        long involuntary = -1;
        while (status >> field) {
            if (field == "State:") {
                status >> thread.state;
            } else if (field == "voluntary_ctxt_switches:") {
                status >> voluntary;
            } else if (field == "nonvoluntary_ctxt_switches:") {
                status >> involuntary;
            }
        }
        // With 12 voluntary and 3 involuntary switches the sum is 15. If either count is missing
        // the result is -1, so that a half-read file does not pass for a real count.
        thread.switches = voluntary < 0 || involuntary < 0 ? -1 : voluntary + involuntary;
        states.push_back(thread);
    }
    closedir(dir);
    return states;
}

bool all_asleep(const std::vector<ThreadState> &states) {
    // No threads means that the process could not be read, which must not count as being at rest.
    if (states.empty()) return false;
    for (const ThreadState &thread : states) {
        // Only S, the interruptible sleep, qualifies; a thread that is running (R), in
        // uninterruptible sleep (D) or stopped (T) does not.
        if (thread.state != 'S' || thread.switches < 0) return false;
    }
    return true;
}

}  // namespace

bool wait_until_at_rest(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Threads are read one after another: one that ran between two looks
    // went back to sleep with one more switch, or is seen running. Equal
    // looks mean that all slept at once, from the last read of the first
    // look to the first read of the second.
    std::vector<ThreadState> before = thread_states(pid);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::vector<ThreadState> now = thread_states(pid);
        // Equality covers thread ids and their number too, so a thread that started or ended
        // between the looks also forces another round. Two looks that both show S but 15 and then
        // 16 switches mean that the thread ran in between.
        if (all_asleep(now) && now == before) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The newer look becomes the base, so each round compares neighbouring looks and earlier
        // activity does not count against the process.
        before = std::move(now);
    }
}

}  // namespace tablekit_test
