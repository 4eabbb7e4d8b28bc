// The reporters end the process: each case runs in a forked child and checks
// the exact line on standard error, the exit status 1, and that exit handlers
// ran and buffered standard output was still flushed.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "child_process.h"
#include "sysutil.h"

namespace {

using tablekit_test::ProcessResult;
using tablekit_test::run_in_child;

void note_exit_handler() { std::printf("exit handler ran\n"); }

// Leaves text in stdout's buffer (stdout is a file in the child, so fully
// buffered) and registers an exit handler, then calls the reporter.
ProcessResult report_after_buffered_output(const std::function<void()> &reporter) {
    return run_in_child([&] {
        std::atexit(note_exit_handler);
        std::printf("buffered before the failure\n");
        reporter();
    });
}

struct ReporterCase {
    const char *name;
    std::function<void()> call;
    std::string expected_err;
};

TEST(Reporters, WriteOneLineFlushStreamsRunExitHandlersAndExitWithOne) {
    const ReporterCase cases[] = {
        {"errno_error",
         [] {
             errno = ENOENT;
             errno_error("Open error");
         },
         std::string("Open error: ") + std::strerror(ENOENT) + "\n"},
        {"errno_error with errno 0",
         [] {
             errno = 0;
             errno_error("Fork error");
         },
         std::string("Fork error: ") + std::strerror(0) + "\n"},
        {"errno_error empty message",
         [] {
             errno = EBADF;
             errno_error("");
         },
         std::string(": ") + std::strerror(EBADF) + "\n"},
        {"errnum_error ignores errno",
         [] {
             errno = EBADF;
             errnum_error(EDEADLK, "Pthread_join error");
         },
         std::string("Pthread_join error: ") + std::strerror(EDEADLK) + "\n"},
        {"gai_error", [] { gai_error(EAI_NONAME, "Getaddrinfo error"); },
         std::string("Getaddrinfo error: ") + gai_strerror(EAI_NONAME) + "\n"},
        {"message_error",
         [] {
             errno = EBADF;
             message_error("Fgets error");
         },
         "Fgets error\n"},
        {"message_error empty message", [] { message_error(""); }, "\n"},
        {"lookup_error",
         [] {
             errno = EBADF;
             lookup_error("Gethostbyname error");
         },
         "Gethostbyname error\n"},
        {"lookup_error empty message", [] { lookup_error(""); }, "\n"},
    };
    for (const ReporterCase &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = report_after_buffered_output(c.call);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, c.expected_err);
        EXPECT_EQ(result.out, "buffered before the failure\nexit handler ran\n");
    }
}

}  // namespace
