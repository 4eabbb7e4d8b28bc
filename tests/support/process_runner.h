// Spawns a real program as a child process for process-level tests and
// captures its standard output, standard error and exit status.
//
// The child starts with every signal at its default disposition and an empty
// signal mask (whatever the test process ignores or blocks), standard input
// on /dev/null, and standard output and standard error in anonymous files
// that the test can read while the child runs and after it has ended.
// Every wait is bounded: a child that outlives its time limit is killed and
// reaped, and the result says so, so a hang fails a test instead of blocking
// it. A ChildProcess that goes out of scope kills and reaps a child that is
// still running. Use from one thread at a time per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tablekit_test {

// Path of a program built by this project, e.g. program_path("fetch_datum").
std::string program_path(const std::string &name);

// Resident memory of a running process in KiB, from /proc/<pid>/status; -1
// when it cannot be read.
long resident_kib(pid_t pid);

// Waits until every thread of the running process pid sleeps and none of them
// runs over a short look (each keeps its state and its count of context
// switches); false when that is not seen within the limit. A server that has
// read a request and then is at rest has done all it can with it: answered
// it, or parked it to wait.
bool wait_until_at_rest(pid_t pid, std::chrono::milliseconds limit);

struct ProcessOptions {
    // When not empty, the child's standard output is this file, opened for
    // writing (e.g. "/dev/full"); the captured output then stays empty.
    std::string stdout_path;
    // Standard descriptors (0, 1, 2) that the child starts with closed, as
    // after the shell's >&- or 2>&-; a closed 1 or 2 captures nothing.
    std::vector<int> closed_fds;
    // When not negative, the child's standard error is this descriptor (say,
    // the write end of a pipe that the test reads when it chooses), which
    // stays the caller's; the captured errors then stay empty.
    int stderr_fd = -1;
    // Measured from the start of the child; wait() kills it past this.
    std::chrono::milliseconds time_limit{15000};
    // When not empty, the child may run on these CPUs alone (its affinity
    // mask, as under taskset -c); the calling thread's own is kept.
    std::vector<int> cpus;
    // "NAME=VALUE" entries that the child's environment has besides the
    // test's, each in place of the test's own variable of that name.
    std::vector<std::string> environment;
};

struct ProcessResult {
    bool exited = false;  // ended through exit; exit_status is valid
    int exit_status = -1;
    int term_signal = 0;     // the signal that ended it, when it did not exit
    bool timed_out = false;  // killed by wait() because of the time limit
    std::string out;         // everything written on standard output
    std::string err;         // everything written on standard error
};

class ChildProcess {
  public:
    // Starts argv[0] (a path, not searched in PATH) with the arguments in
    // argv and the test's environment. Throws std::runtime_error when the
    // child cannot be started.
    explicit ChildProcess(const std::vector<std::string> &argv, const ProcessOptions &options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return m_pid; }

    // Sends a signal to the child while it has not been reaped.
    void send_signal(int signal_number) const;

    // Waits for the child to end, at most until its time limit, and reaps
    // it. Calling it again returns the same result.
    ProcessResult wait();

    // Waits until the child's standard output contains the text, the child
    // ends, or the time passes; true only in the first case. Meant for
    // servers that announce readiness (such as their port) on a line.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds limit);

    // What the child has written so far.
    std::string output_so_far() const;
    std::string errors_so_far() const;

  private:
    void reap(int wait_status);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_out_fd = -1;
    int m_err_fd = -1;
    bool m_reaped = false;
    std::chrono::steady_clock::time_point m_deadline;
    ProcessResult m_result;
};

// The CPUs that the calling thread may run on, in increasing order.
std::vector<int> usable_cpus();

// Starts the program, waits for it within the time limit and returns what it did.
ProcessResult run_process(const std::vector<std::string> &argv, const ProcessOptions &options = {});

// Building blocks for fixtures that start children of their own.
// An anonymous close-on-exec file in memory for a child's output; the caller
// closes it. Throws std::runtime_error when it cannot be made.
int make_capture_file(const char *name);
// Everything written to a capture file so far.
std::string read_capture_file(int fd);
// Sets exited, exit_status and term_signal from a wait status.
void record_wait_status(int wait_status, ProcessResult &result);

}  // namespace tablekit_test
