// Error reporters of the utility layer: one line on stderr, then exit(1).
//
// They end the process through exit() rather than _exit() so that exit
// handlers run and buffered standard output still reaches its destination.
// The status is 1 so that a caller's script sees the failure.
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sysutil.h"

namespace {

constexpr int REPORTED_FAILURE_STATUS = 1;

[[noreturn]] void report_with_text(const char *msg, const char *text) {
    std::fprintf(stderr, "%s: %s\n", msg, text);
    std::exit(REPORTED_FAILURE_STATUS);
}

[[noreturn]] void report_alone(const char *msg) {
    std::fprintf(stderr, "%s\n", msg);
    std::exit(REPORTED_FAILURE_STATUS);
}

}  // namespace

void errno_error(const char *msg) {
    // Taken first: the output step could change errno.
    const int code = errno;
    report_with_text(msg, std::strerror(code));
}

void errnum_error(int code, const char *msg) { report_with_text(msg, std::strerror(code)); }

void gai_error(int code, const char *msg) { report_with_text(msg, gai_strerror(code)); }

void message_error(const char *msg) { report_alone(msg); }

void lookup_error(const char *msg) { report_alone(msg); }
