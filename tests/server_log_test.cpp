// table_server's log: its queue and writer alone, on a pipe; and as a
// process, where a reader of standard error that falls behind costs log
// lines, which are counted, and never a client's reply, and a reader that
// never reads again, or went away, does not keep the server from stopping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "descriptor_pair.h"
#include "line_client.h"
#include "process_runner.h"
#include "server_fixture.h"
#include "server_log.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::FdPair;
using tablekit_test::LineClient;
using tablekit_test::ProcessResult;
using tablekit_test::ServerProcess;

// A pipe of one page, so that a few lines fill it.
constexpr int PIPE_BYTES = 4096;
// More log than the pipe, the batch being written and the queue
// (64 KiB each at most) hold, even at the shortest lines on connections.
constexpr int FLOOD_CONNECTIONS = 3000;

// The server's standard error, on a pipe that the test reads only when it
// chooses to.
class LogPipe {
  public:
    LogPipe() : m_pipe(tablekit_test::make_pipe()) {
        EXPECT_GE(fcntl(m_pipe.second.get(), F_SETPIPE_SZ, PIPE_BYTES), PIPE_BYTES);
    }

    int write_end() const { return m_pipe.second.get(); }
    // Once the server has its copy: the pipe then ends when the server does.
    void close_write_end() { m_pipe.second.reset(); }
    // A reader that went away.
    void close_read_end() { m_pipe.first.reset(); }
    // Fills the pipe, as a reader that stopped before the server started.
    void fill() {
        const int fd = m_pipe.second.get();
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const std::string filler(PIPE_BYTES, 'x');
        while (write(fd, filler.data(), filler.size()) > 0) {
        }
        EXPECT_EQ(errno, EAGAIN);
        fcntl(fd, F_SETFL, flags);
    }

    // Reads until the text holds `wanted` or, with an empty one, until the
    // end of the pipe; false when that is not seen within the limit.
    bool read_until(const std::string &wanted, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (!wanted.empty() && m_text.find(wanted) != std::string::npos) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{m_pipe.first.get(), POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char chunk[4096];
            const ssize_t got = read(m_pipe.first.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return wanted.empty() && got == 0;
            }
            m_text.append(chunk, static_cast<std::size_t>(got));
        }
    }

    const std::string &text() const { return m_text; }

  private:
    FdPair m_pipe;
    std::string m_text;
};

// A server with -v whose log goes to the pipe.
std::unique_ptr<ServerProcess> verbose_server(LogPipe &log) {
    auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"-v"}, 10s, 0,
                                                  log.write_end());
    log.close_write_end();
    return server;
}

// Connections opened, asked one thing and closed, each a line opened and a
// line closed in the log. Each must be answered within LineClient's bound.
void open_and_close(const ServerProcess &server, int connections) {
    for (int i = 0; i < connections; ++i) {
        LineClient client(server.port());
        ASSERT_EQ(client.request("LOGIN u1"), "OK\n") << "connection " << i;
    }
}

// What a log says of its connections.
struct ConnectionLines {
    long opened = 0;
    long closed = 0;
    long dropped = 0;  // the sum of "N log lines dropped"
    bool in_order = true;  // ids opened in increasing order
};

// The count at the start of text and what follows it; count -1 without one.
std::pair<long, std::string> leading_count(const std::string &text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return {-1, text};
    }
    std::size_t used = 0;
    const long count = std::stol(text, &used);
    return {count, text.substr(used)};
}

ConnectionLines connection_lines(const std::string &log) {
    const std::string connection = "table_server: connection ";
    const std::string prefix = "table_server: ";
    ConnectionLines found;
    long last_id = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end;
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        if (line.rfind(connection, 0) == 0) {
            const auto [id, rest] = leading_count(line.substr(connection.size()));
            if (rest.rfind(" opened from 127.0.0.1:", 0) == 0) {
                ++found.opened;
                found.in_order = found.in_order && id > last_id;
                last_id = id;
            } else if (rest.rfind(" closed: ", 0) == 0) {
                ++found.closed;
            }
            continue;
        }
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        const auto [count, rest] = leading_count(line.substr(prefix.size()));
        if (count >= 0 && rest.find(" dropped") != std::string::npos) {
            EXPECT_EQ(rest, count == 1 ? " log line dropped" : " log lines dropped") << line;
            found.dropped += count;
        }
    }
    return found;
}

TEST(ServerLogQueue, DroppedLinesAreCountedWhereTheyWouldHaveBeen) {
    constexpr long LINES = 10000;  // more than the pipe, a batch and the queue hold
    LogPipe pipe;
    auto log = std::make_unique<ServerLog>(false, pipe.write_end());
    ASSERT_TRUE(log->start());
    for (long i = 0; i < LINES; ++i) {
        log->line("line " + std::to_string(i));
    }
    // Only now is the pipe read, while the log writes the rest and stops.
    std::thread stopper([&] {
        log.reset();
        pipe.close_write_end();
    });
    const bool ended = pipe.read_until("", 30s);
    stopper.join();
    ASSERT_TRUE(ended) << pipe.text();

    // Each line in its place, or counted where a run of them would have been.
    const std::string prefix = "table_server: ";
    long next = 0;
    int counts = 0;
    std::size_t start = 0;
    while (start < pipe.text().size()) {
        const std::size_t end = pipe.text().find('\n', start);
        ASSERT_NE(end, std::string::npos) << pipe.text().substr(start);
        const std::string line = pipe.text().substr(start, end - start);
        start = end + 1;
        const std::string numbered = prefix + "line " + std::to_string(next);
        if (line == numbered) {
            ++next;
            continue;
        }
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const auto [count, rest] = leading_count(line.substr(prefix.size()));
        ASSERT_TRUE(count > 0 && rest == (count == 1 ? " log line dropped" : " log lines dropped"))
            << "expected " << numbered << " or a count, not " << line;
        next += count;
        ++counts;
    }
    EXPECT_EQ(next, LINES);
    EXPECT_GE(counts, 1);
}

TEST(ServerLog, ReaderThatFallsBehindCostsCountedLinesAndNoReply) {
    LogPipe log;
    auto server = verbose_server(log);
    // Nothing reads the log from here on: the pipe fills, then the queue.
    ASSERT_NO_FATAL_FAILURE(open_and_close(*server, FLOOD_CONNECTIONS));
    {
        std::vector<std::unique_ptr<LineClient>> waiting;
        for (int i = 0; i < 15; ++i) {
            waiting.push_back(std::make_unique<LineClient>(server->port()));
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            EXPECT_EQ(waiting[i]->request("LOGIN u1"), "OK\n") << "client " << i;
            EXPECT_EQ(waiting[i]->request("BYE"), "OK\n") << "client " << i;
        }
    }
    ASSERT_TRUE(log.read_until(" dropped\n", 30s)) << log.text();
    server->process().send_signal(SIGTERM);
    ASSERT_TRUE(log.read_until("", 30s)) << log.text();
    const ProcessResult result = server->stop();
    EXPECT_TRUE(result.exited && result.exit_status == 0)
        << "status " << result.exit_status << ", signal " << result.term_signal;
    EXPECT_TRUE(tablekit_test::is_clean_log(log.text())) << log.text();

    // Every line on a connection was either written or counted as dropped.
    const ConnectionLines lines = connection_lines(log.text());
    EXPECT_GT(lines.dropped, 0);
    EXPECT_EQ(lines.opened + lines.closed + lines.dropped, 2 * (FLOOD_CONNECTIONS + 15))
        << lines.opened << " opened, " << lines.closed << " closed, " << lines.dropped
        << " dropped";
    EXPECT_TRUE(lines.in_order);
    std::printf("%ld lines on connections written, %ld dropped\n", lines.opened + lines.closed,
                lines.dropped);
}

TEST(ServerLog, ServerStopsWhenItsLogIsNeverReadAgain) {
    struct Case {
        const char *name;
        bool full_at_start;  // the reader stopped before the server started
        bool reader_gone;    // else the reader stays, reading nothing
    };
    const Case cases[] = {
        {"reader stuck", false, false},
        {"reader stuck from the start", true, false},
        {"reader gone", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogPipe log;
        if (c.full_at_start) {
            log.fill();
        }
        auto server = verbose_server(log);
        if (c.reader_gone) {
            log.close_read_end();
        }
        ASSERT_NO_FATAL_FAILURE(open_and_close(*server, 200));
        const ProcessResult result = server->stop();
        EXPECT_FALSE(result.timed_out);
        EXPECT_TRUE(result.exited && result.exit_status == 0)
            << "status " << result.exit_status << ", signal " << result.term_signal;
    }
}

}  // namespace
