/*
 * Runs a function in a forked child and reports its output and how it ended. The child points its
 * standard streams at /dev/null and two capture files, calls the function and leaves through
 * _exit. Meanwhile the parent polls for its end, kills it at the deadline, and reads the files
 * only after reaping it, when the child can write no more.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace tablekit_test {
namespace {

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes the descriptor on every path out of run_in_child.
struct CaptureFile {
    int fd;
    explicit CaptureFile(const char *name) : fd(make_capture_file(name)) {}
    ~CaptureFile() { close(fd); }
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;
};

[[noreturn]] void run_body(const std::function<void()> &body, int out_fd, int err_fd) {
    int null_fd = open("/dev/null", O_RDONLY);
    // Only the exit status reports a failure here, since standard error may not yet lead to the
    // capture file.
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
        dup2(err_fd, STDERR_FILENO) < 0) {
        _exit(BODY_THREW_STATUS);
    }
    close(null_fd);
    try {
        body();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "body threw: %s\n", error.what());
        std::fflush(nullptr);
        _exit(BODY_THREW_STATUS);
    }
    // _exit does not flush stdio buffers, so text the body printed would be lost without this.
    std::fflush(nullptr);
    _exit(BODY_RETURNED_STATUS);
}

}  // namespace

ProcessResult run_in_child(const std::function<void()> &body,
                           std::chrono::milliseconds time_limit) {
    CaptureFile out("child-stdout");
    CaptureFile err("child-stderr");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw_errno("fork");
    // run_body does not return, so the child never reaches the parent's wait below.
    if (pid == 0) run_body(body, out.fd, err.fd);

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    int status = 0;
    for (;;) {
        pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) break;
        if (reaped < 0 && errno != EINTR) throw_errno("waitpid");
        if (std::chrono::steady_clock::now() >= deadline) {
            // A child that ends just before the kill is still reaped below with its own status,
            // but timed_out stays true.
            result.timed_out = true;
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    record_wait_status(status, result);
    result.out = read_capture_file(out.fd);
    result.err = read_capture_file(err.fd);
    return result;
}

}  // namespace tablekit_test
