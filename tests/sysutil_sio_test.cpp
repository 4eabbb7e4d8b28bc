// Signal-safe output: formatting in memory, and the process-level behaviour
// of the output routines and their fatal reporter on standard output.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_process.h"
#include "descriptor_pair.h"
#include "sysutil.h"

namespace {

using tablekit_test::BODY_RETURNED_STATUS;
using tablekit_test::ProcessResult;
using tablekit_test::run_in_child;

std::string formatted(long value, int base) {
    char text[66];
    sio_format_long(value, text, base);
    return text;
}

TEST(SioFormatLong, WritesDigitsSignAndLowerCaseLetters) {
    struct Case {
        long value;
        int base;
        const char *expected;
    };
    const Case cases[] = {
        {0, 10, "0"},
        {7, 10, "7"},
        {-42, 10, "-42"},
        {1234567890, 10, "1234567890"},
        {255, 16, "ff"},
        {-255, 16, "-ff"},
        {35, 36, "z"},
        {5, 2, "101"},
        {LONG_MAX, 10, "9223372036854775807"},
        {LONG_MIN, 10, "-9223372036854775808"},
        {LONG_MIN, 16, "-8000000000000000"},
        {LONG_MIN, 2, "-1000000000000000000000000000000000000000000000000000000000000000"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(formatted(c.value, c.base), c.expected) << c.value << " in base " << c.base;
    }
}

TEST(SioFlip, ReversesInPlaceAndLeavesShortTextsAlone) {
    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {{"", ""}, {"a", "a"}, {"ab", "ba"}, {"abc", "cba"}, {"abcd", "dcba"}};
    for (const Case &c : cases) {
        std::string text = c.text;
        sio_flip(text.data());
        EXPECT_EQ(text, c.expected) << "flipping \"" << c.text << "\"";
    }
}

TEST(SioLength, CountsUpToTheFirstNul) {
    EXPECT_EQ(sio_length(""), 0u);
    EXPECT_EQ(sio_length("abc"), 3u);
    EXPECT_EQ(sio_length("ab\0cd"), 2u);
}

TEST(SioOutput, WritesExactlyTheTextOnStandardOutput) {
    ProcessResult result = run_in_child([] {
        // Each call is one write(); report the results on stderr.
        const ssize_t results[] = {Sio_puts("text "), Sio_putl(0), Sio_putl(-42), Sio_puts(""),
                                   Sio_putl(LONG_MIN)};
        for (ssize_t n : results) std::fprintf(stderr, "%zd ", n);
    });
    EXPECT_EQ(result.exit_status, BODY_RETURNED_STATUS);
    EXPECT_EQ(result.out, "text 0-42-9223372036854775808");
    EXPECT_EQ(result.err, "5 1 3 0 20 ");
}

void note_exit_handler() { std::printf("exit handler ran\n"); }

TEST(SioFatal, WritesTheMessageAndExitsAtOnceWithoutFlushingStreams) {
    for (auto fatal : {&sio_fatal, &Sio_fatal}) {
        ProcessResult result = run_in_child([fatal] {
            std::atexit(note_exit_handler);
            std::printf("still buffered");
            fatal("fatal message");
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "fatal message");
        EXPECT_EQ(result.err, "");
    }
}

TEST(SioPuts, FailedWriteEndsTheProcessThroughSioFatal) {
    // Standard output becomes a datagram socket: a text larger than the
    // socket's send buffer fails with EMSGSIZE, while the short fatal
    // message still goes out as one datagram the test can read.
    tablekit_test::FdPair datagrams = tablekit_test::make_socket_pair(SOCK_DGRAM);
    ProcessResult result = run_in_child([&] {
        dup2(datagrams.first.get(), STDOUT_FILENO);
        std::string too_long(4 * 1024 * 1024, 'x');
        Sio_puts(too_long.c_str());
        std::fprintf(stderr, "Sio_puts returned\n");
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "");
    char message[64] = {};
    ssize_t n = recv(datagrams.second.get(), message, sizeof message - 1, MSG_DONTWAIT);
    EXPECT_EQ(std::string(message, n > 0 ? static_cast<size_t>(n) : 0), "Sio_puts error");
}

}  // namespace
