// Robust I/O over pipes and socket pairs, with peers that move data in small
// pieces and a signal without SA_RESTART that interrupts blocked calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "descriptor_pair.h"
#include "piece_io.h"
#include "signal_interrupter.h"
#include "sysutil.h"

namespace {

using tablekit_test::FdPair;
using tablekit_test::InterruptingSignal;
using tablekit_test::make_pipe;
using tablekit_test::make_socket_pair;
using tablekit_test::PieceReader;
using tablekit_test::PieceWriter;

// The letters a to z repeated, so a lost or shifted byte shows up in a comparison. There is no
// newline in it, which leaves line ends to the caller.
std::string pattern(size_t length) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Reads lines with the given limit until end of file, returning each
// piece's text (as counted, not up to a NUL).
std::vector<std::string> read_lines(rio_buffer &rb, size_t maxlen) {
    std::vector<std::string> lines;
    // A piece holds at most maxlen - 1 bytes, which leaves room for the NUL checked at buf[n]
    // below.
    std::vector<char> buf(maxlen);
    for (;;) {
        ssize_t n = rio_readlineb(&rb, buf.data(), maxlen);
        // Both end of file and an error end the loop; the check inside makes an error fail the
        // test instead of passing for the end of input.
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            return lines;
        }
        EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
        lines.emplace_back(buf.data(), static_cast<size_t>(n));
    }
}

// A limit of 1025 leaves 1024 bytes beside the NUL, so the line of 2000 letters and a newline
// arrives as 1024 and then 977 bytes. The rest covers an empty line, a carriage return that must
// be kept, a NUL inside a line and a last line without a newline.
TEST(RioReadlineb, SplitsLongLinesAndKeepsEveryByteButTheNewlineRule) {
    FdPair sockets = make_socket_pair();
    const std::string long_line = pattern(2000) + "\n";
    // The explicit length 9 keeps the text after the embedded NUL, which a plain literal would cut
    // off at "nul".
    const std::string input = long_line + "\n" + "cr\r\n" + std::string("nul\0byte\n", 9) + "end";
    PieceWriter writer(std::move(sockets.second), input, 7);
    rio_buffer rb;
    rio_attach(&rb, sockets.first.get());
    std::vector<std::string> lines = read_lines(rb, 1025);
    const std::vector<std::string> expected = {long_line.substr(0, 1024),
                                               long_line.substr(1024),
                                               "\n",
                                               "cr\r\n",
                                               std::string("nul\0byte\n", 9),
                                               "end"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(lines[1].size(), 977u);
}

TEST(RioReadlineb, EndOfFileBeforeAnyByteWritesNothingAndIsNotRemembered) {
    FdPair pipe = make_pipe();
    rio_buffer rb;
    rio_attach(&rb, pipe.first.get());
    ASSERT_EQ(write(pipe.second.get(), "abc", 3), 3);
    // Closing the write end is what gives the reader an end of file; with it open, the read after
    // "abc" would block.
    pipe.second.reset();
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(rio_readlineb(&rb, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    // Refilled so that a NUL stored by either of the next two calls would be visible.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(rio_readlineb(&rb, buf, sizeof buf), 0);
    EXPECT_EQ(rio_readlineb(&rb, buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '#') << "no NUL may be written at end of file";
}

TEST(RioReadlineb, EndOfFileOnASocketIsReadAgainEachCall) {
    FdPair sockets = make_socket_pair();
    rio_buffer rb;
    rio_attach(&rb, sockets.first.get());
    // Ends the stream in one direction while the socket itself stays open, so both calls see end
    // of file with nothing ever sent.
    ASSERT_EQ(shutdown(sockets.second.get(), SHUT_WR), 0);
    char buf[8];
    EXPECT_EQ(rio_readlineb(&rb, buf, sizeof buf), 0);
    EXPECT_EQ(rio_readlineb(&rb, buf, sizeof buf), 0);
}

// With room for the NUL alone the result is 0, the same as at end of file, but here buf[0] is
// written. The second call still gets both bytes, which shows that the first consumed none.
TEST(RioReadlineb, LimitOneStoresOnlyTheNulAndReadsNothing) {
    FdPair pipe = make_pipe();
    ASSERT_EQ(write(pipe.second.get(), "x\n", 2), 2);
    pipe.second.reset();
    rio_buffer rb;
    rio_attach(&rb, pipe.first.get());
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(rio_readlineb(&rb, buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(rio_readlineb(&rb, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "x\n");
}

TEST(RioReadlineb, FailedRefillLeavesTheBufferEmptyAndTheNextCallReadsAgain) {
    // A non-blocking pipe with nothing in it makes the refill fail (EAGAIN).
    FdPair pipe = make_pipe();
    ASSERT_EQ(fcntl(pipe.first.get(), F_SETFL, O_NONBLOCK), 0);
    rio_buffer rb;
    rio_attach(&rb, pipe.first.get());
    char buf[16];
    EXPECT_EQ(rio_readlineb(&rb, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The write end has stayed open, so the same rio_buffer can go from a failed refill to a full
    // line without being attached again.
    ASSERT_EQ(write(pipe.second.get(), "ok\n", 3), 3);
    EXPECT_EQ(rio_readlineb(&rb, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ok\n");
}

TEST(RioReadlineb, SurvivesSignalsInTheMiddleOfALine) {
    InterruptingSignal signal;
    // Taken here, on the thread that calls read_lines(), because the callback has to aim the
    // signal at the blocked reader.
    const pid_t reader = tablekit_test::current_thread_id();
    FdPair pipe = make_pipe();
    int interrupts = 0;
    rio_buffer rb;
    rio_attach(&rb, pipe.first.get());
    {
        PieceWriter writer(std::move(pipe.second), "first line\nsecond\n", 3,
                           [&] { interrupts += signal.interrupt_when_blocked(reader) ? 1 : 0; });
        EXPECT_EQ(read_lines(rb, 64), (std::vector<std::string>{"first line\n", "second\n"}));
    }
    // Without at least one interruption the lines could match though the EINTR path never ran.
    EXPECT_GT(interrupts, 0) << "the reader was never interrupted while blocked";
}

// The pieces of 5 bytes do not line up with the requested counts of 4, 9000 and 10, so a count has
// to be put together from several pieces. The last request finds just "tail", returns 4, and the
// next one returns 0.
TEST(RioReadnb, ReturnsShortCountAtEndOfFileThenZero) {
    FdPair sockets = make_socket_pair();
    PieceWriter writer(std::move(sockets.second), "head" + pattern(9000) + "tail", 5);
    rio_buffer rb;
    rio_attach(&rb, sockets.first.get());
    char head[4];
    ASSERT_EQ(rio_readnb(&rb, head, 4), 4);
    EXPECT_EQ(std::string(head, 4), "head");
    std::string body(9000, '\0');
    ASSERT_EQ(rio_readnb(&rb, body.data(), body.size()), 9000);
    EXPECT_EQ(body, pattern(9000));
    char rest[10];
    EXPECT_EQ(rio_readnb(&rb, rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "tail");
    EXPECT_EQ(rio_readnb(&rb, rest, sizeof rest), 0);
}

// In pieces of 2 bytes the newline travels with the "h" of "hello". A line read that fetches both
// must leave the "h" in rb, and rio_readnb has to take it from there before reading the pipe
// again.
TEST(RioReadnb, MixesWithLinesOnTheSameBuffer) {
    FdPair pipe = make_pipe();
    PieceWriter writer(std::move(pipe.second), "size 5\nhello", 2);
    rio_buffer rb;
    rio_attach(&rb, pipe.first.get());
    char line[16];
    ASSERT_EQ(rio_readlineb(&rb, line, sizeof line), 7);
    char block[5];
    ASSERT_EQ(rio_readnb(&rb, block, sizeof block), 5);
    EXPECT_EQ(std::string(block, 5), "hello");
}

// There is no rio_buffer here, so bytes read beyond the count would be lost to the next call. The
// first 200 bytes end 2 bytes into the nineteenth piece of 11, and the second call must start at
// exactly that point. It asks for 500 and gets the remaining 100.
TEST(RioReadn, ReadsAcrossPiecesAndSignalsUntilCountOrEndOfFile) {
    InterruptingSignal signal;
    const pid_t reader = tablekit_test::current_thread_id();
    FdPair sockets = make_socket_pair();
    const std::string data = pattern(300);
    int interrupts = 0;
    PieceWriter writer(std::move(sockets.second), data, 11,
                       [&] { interrupts += signal.interrupt_when_blocked(reader) ? 1 : 0; });
    std::string got(200, '\0');
    ASSERT_EQ(rio_readn(sockets.first.get(), got.data(), got.size()), 200);
    EXPECT_EQ(got, data.substr(0, 200));
    std::string rest(500, '\0');
    EXPECT_EQ(rio_readn(sockets.first.get(), rest.data(), rest.size()), 100);
    EXPECT_EQ(rest.substr(0, 100), data.substr(200));
    EXPECT_EQ(rio_readn(sockets.first.get(), rest.data(), rest.size()), 0);
    EXPECT_GT(interrupts, 0);
}

TEST(RioReadn, FailureReturnsMinusOneWithErrno) {
    char buf[4];
    // Cleared so that EBADF below can only come from this call.
    errno = 0;
    EXPECT_EQ(rio_readn(-1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(RioWriten, FinishesShortAndInterruptedWrites) {
    // The reader drains the pipe in small reads and interrupts the writer
    // each time it blocks on the full pipe, so write() comes back short or
    // with EINTR many times.
    InterruptingSignal signal;
    const pid_t writer = tablekit_test::current_thread_id();
    FdPair pipe = make_pipe();
    // One mebibyte is far more than a pipe holds by default on Linux, so the writer has to block
    // until the reader drains it.
    const std::string data = pattern(1 << 20);
    int interrupts = 0;
    PieceReader reader(std::move(pipe.first), 16384, data.size(), [&] {
        // The cap stops the interruptions after 20, and the rest of the transfer runs undisturbed.
        if (interrupts < 20) interrupts += signal.interrupt_when_blocked(writer) ? 1 : 0;
    });
    EXPECT_EQ(rio_writen(pipe.second.get(), data.data(), data.size()),
              static_cast<ssize_t>(data.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not a megabyte
    // of text.
    EXPECT_TRUE(reader.received() == data) << "received " << reader.received().size() << " bytes";
    EXPECT_GT(interrupts, 0);
}

TEST(RioWriten, ZeroCountAndFailure) {
    FdPair pipe = make_pipe();
    EXPECT_EQ(rio_writen(pipe.second.get(), "", 0), 0);
    // The checked form exits on failure, so merely reaching the next line shows that a count of
    // zero is no error.
    Rio_writen(pipe.second.get(), "", 0);
    pipe.first.reset();
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process;
    // ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(rio_writen(pipe.second.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

// Each checked form ends its process on failure, so each case runs in a child. Descriptor -1 makes
// the read or write fail with EBADF, and the line must name the routine that failed.
TEST(RioCheckedForms, ReportFailuresAndExitWithOne) {
    struct Case {
        const char *message;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"Rio_readn error",
         [] {
             char b[1];
             Rio_readn(-1, b, 1);
         }},
        {"Rio_writen error", [] { Rio_writen(-1, "x", 1); }},
        {"Rio_readnb error",
         [] {
             rio_buffer rb;
             // Attaching -1 reports nothing; the expected message comes from the read that
             // follows.
             Rio_attach(&rb, -1);
             char b[1];
             Rio_readnb(&rb, b, 1);
         }},
        {"Rio_readlineb error",
         [] {
             rio_buffer rb;
             Rio_attach(&rb, -1);
             char b[4];
             Rio_readlineb(&rb, b, 4);
         }},
    };
    for (const Case &c : cases) {
        tablekit_test::ProcessResult result = tablekit_test::run_in_child(c.call);
        EXPECT_EQ(result.exit_status, 1) << c.message;
        EXPECT_EQ(result.err, std::string(c.message) + ": " + std::strerror(EBADF) + "\n");
    }
}

// The pipe holds 2 bytes and then ends: the request for 8 returns a short count of 2, and the line
// read and the unbuffered read both return 0. The exit status shows that the body ran to its end
// without a wrapper exiting.
TEST(RioCheckedForms, EndOfFileIsNotAFailure) {
    tablekit_test::ProcessResult result = tablekit_test::run_in_child([] {
        FdPair pipe = make_pipe();
        // A failed ASSERT only returns from the lambda in the child, so it is the missing counts
        // in the output that fail the test in the parent.
        ASSERT_EQ(write(pipe.second.get(), "ab", 2), 2);
        pipe.second.reset();
        rio_buffer rb;
        Rio_attach(&rb, pipe.first.get());
        char buf[8];
        std::printf("%zd ", Rio_readnb(&rb, buf, sizeof buf));
        std::printf("%zd ", Rio_readlineb(&rb, buf, sizeof buf));
        std::printf("%zd\n", Rio_readn(pipe.first.get(), buf, sizeof buf));
    });
    EXPECT_EQ(result.exit_status, tablekit_test::BODY_RETURNED_STATUS);
    EXPECT_EQ(result.out, "2 0 0\n");
}

}  // namespace
