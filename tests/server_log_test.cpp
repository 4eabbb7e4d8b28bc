// table_server's log: its queue and writer alone, on a pipe; and as a
// process, where a reader of standard error that falls behind costs log
// lines, which are counted, and never a client's reply, and a reader that
// never reads again, or went away, does not keep the server from stopping.
#include "server_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "descriptor_pair.h"
#include "journal_file.h"
#include "line_client.h"
#include "process_runner.h"
#include "server_fixture.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::FdPair;
using tablekit_test::JournalFile;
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
    auto server =
        std::make_unique<ServerProcess>(std::vector<std::string>{"-v"}, 10s, 0, log.write_end());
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
    long dropped = 0;      // the sum of "N log lines dropped"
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
    const std::string text = tablekit_test::without_log_times(pipe.text());
    const std::string prefix = "table_server: ";
    long next = 0;
    int counts = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << text.substr(start);
        const std::string line = text.substr(start, end - start);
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
    const ConnectionLines lines = connection_lines(tablekit_test::without_log_times(log.text()));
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

using SystemClock = std::chrono::system_clock;

SystemClock::time_point at_ms(std::int64_t ms) {
    return SystemClock::time_point(std::chrono::milliseconds(ms));
}

// The time a log line begins with, read back; the epoch when there is none.
SystemClock::time_point logged_time(const std::string &line) {
    std::tm parts{};
    int ms = 0;
    if (!tablekit_test::is_log_time_at(line) ||
        std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms) != 7) {
        return {};
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return SystemClock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(ms);
}

// A line's time is cut down to its millisecond.
SystemClock::time_point floor_ms(SystemClock::time_point when) {
    return std::chrono::floor<std::chrono::milliseconds>(when);
}

// The lines of text, without their newlines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The first line of text that holds part; empty when none does.
std::string line_with(const std::string &text, const std::string &part) {
    for (const std::string &line : lines_of(text)) {
        if (line.find(part) != std::string::npos) {
            return line;
        }
    }
    return {};
}

TEST(LogTime, IsUtcToTheMillisecondInTheCivilCalendar) {
    struct Case {
        const char *name;
        SystemClock::time_point when;
        const char *text;
    };
    const Case cases[] = {
        {"the epoch", at_ms(0), "1970-01-01T00:00:00.000Z "},
        {"a millisecond before it", at_ms(-1), "1969-12-31T23:59:59.999Z "},
        {"a leap day of a year divisible by 400", at_ms(951782400001), "2000-02-29T00:00:00.001Z "},
        {"the end of a leap day", at_ms(1709251199999), "2024-02-29T23:59:59.999Z "},
        {"1 March of a century that is not leap", at_ms(4107542400000),
         "2100-03-01T00:00:00.000Z "},
        {"1 March 1900, before the epoch", at_ms(-2203891200000), "1900-03-01T00:00:00.000Z "},
        {"an afternoon", at_ms(1798216801123), "2026-12-25T16:40:01.123Z "},
        {"a fraction of a millisecond is cut down",
         at_ms(1798216801123) + std::chrono::microseconds(999), "2026-12-25T16:40:01.123Z "},
    };
    for (const Case &c : cases) {
        char text[LOG_TIME_BYTES + 1] = {};
        format_log_time(c.when, text);
        EXPECT_EQ(std::string(text), c.text) << c.name;
    }
}

TEST(JournalStream, IsTheDeviceAndInodeOfTheDescriptorsFile) {
    tablekit_test::TempDir dir;
    const FdPair pipe = tablekit_test::make_pipe();
    struct stat status {};
    ASSERT_EQ(fstat(pipe.second.get(), &status), 0);
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);
    struct Case {
        std::string value;
        bool journal;
    };
    const Case cases[] = {
        {device + ":" + inode, true},
        {device + ":" + std::to_string(status.st_ino + 1), false},
        {std::to_string(status.st_dev + 1) + ":" + inode, false},
        {"", false},
        {":", false},
        {device + ":", false},
        {":" + inode, false},
        {device + ":" + inode + ":", false},
        {device + ":" + inode + "x", false},
        {" " + device + ":" + inode, false},
        {device + ": " + inode, false},
        {"-" + device + ":" + inode, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_journal_stream(pipe.second.get(), c.value.c_str()), c.journal) << c.value;
    }
    EXPECT_FALSE(is_journal_stream(pipe.second.get(), nullptr));
    EXPECT_FALSE(is_journal_stream(-1, (device + ":" + inode).c_str()));
}

TEST(ServerLogQueue, ALineCarriesTheTimeItWasLoggedNotTheTimeItWasWritten) {
    LogPipe pipe;
    pipe.fill();  // the writer must wait for the reader
    ServerLog log(false, pipe.write_end());
    ASSERT_TRUE(log.start());
    const auto before = floor_ms(SystemClock::now());
    log.line("held up");
    const auto after = SystemClock::now();
    // Only once the clock has moved on does the reader read, so a time
    // taken by the writer would be later than the call.
    ASSERT_TRUE(tablekit_test::wait_until([&] { return SystemClock::now() >= after + 20ms; }, 10s));
    ASSERT_TRUE(pipe.read_until("table_server: held up\n", 10s)) << pipe.text();
    const std::string text = pipe.text().substr(pipe.text().find_first_not_of('x'));
    const auto logged = logged_time(text);
    EXPECT_TRUE(logged >= before && logged <= after) << text;
    EXPECT_EQ(text.substr(tablekit_test::LOG_TIME_BYTES), "table_server: held up\n");
}

TEST(ServerLogFormat, EachLineBeginsWithTheTimeOfWhatItTells) {
    const auto before_start = floor_ms(SystemClock::now());
    ServerProcess server({"-v"});
    const auto started = SystemClock::now();
    const auto before_connect = floor_ms(SystemClock::now());
    {
        LineClient client(server.port());
        EXPECT_EQ(client.request("LOGIN u1"), "OK\n");
    }
    const auto connected = SystemClock::now();
    ASSERT_TRUE(tablekit_test::wait_until(
        [&] {
            return server.process().errors_so_far().find(" connection 1 closed: peer closed\n") !=
                   std::string::npos;
        },
        10s))
        << server.process().errors_so_far();
    const ProcessResult result = server.stop();
    ASSERT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;

    const auto start = logged_time(line_with(result.err, "table_server: started on "));
    EXPECT_TRUE(start >= before_start && start <= started) << result.err;
    const auto opened = logged_time(line_with(result.err, "table_server: connection 1 opened"));
    EXPECT_TRUE(opened >= before_connect && opened <= connected) << result.err;
    SystemClock::time_point previous{};
    for (const std::string &line : lines_of(result.err)) {
        EXPECT_GE(logged_time(line), previous) << result.err;
        previous = logged_time(line);
    }
}

// Waits until the file holds part; false when it does not within the limit.
bool wait_for_text(const JournalFile &file, const std::string &part) {
    return tablekit_test::wait_until([&] { return file.text().find(part) != std::string::npos; },
                                     10s);
}

TEST(ServerLogFormat, InTheJournalLinesBeginWithTheirPriorityInsteadOfATime) {
    enum class Stream { its_stderr, another_file, malformed, empty };
    struct Case {
        const char *name;
        Stream stream;
        bool journal;
    };
    const Case cases[] = {
        {"JOURNAL_STREAM names its standard error", Stream::its_stderr, true},
        {"JOURNAL_STREAM names another file", Stream::another_file, false},
        {"JOURNAL_STREAM is malformed", Stream::malformed, false},
        {"JOURNAL_STREAM is empty", Stream::empty, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JournalFile err;
        JournalFile other;
        const std::vector<std::string> environment =
            c.stream == Stream::its_stderr
                ? std::vector<std::string>{JournalFile::stream_of(err.fd())}
            : c.stream == Stream::another_file
                ? std::vector<std::string>{JournalFile::stream_of(other.fd())}
            : c.stream == Stream::malformed ? std::vector<std::string>{"JOURNAL_STREAM=journal"}
                                            : std::vector<std::string>{"JOURNAL_STREAM="};
        ServerProcess server({"-v", "-c", "1"}, 10s, 0, err.fd(), environment);
        {
            LineClient admitted(server.port());
            ASSERT_EQ(admitted.request("LOGIN u1"), "OK\n");
            LineClient refused(server.port());
            EXPECT_EQ(refused.read_line(), "ERROR \"too many connections\"\n");
            ASSERT_TRUE(wait_for_text(err, "table_server: refused 1 connection")) << err.text();
        }
        const ProcessResult result = server.stop();
        EXPECT_TRUE(result.exited && result.exit_status == 0) << err.text();

        // Each line's level: what it tells, and its priority in the journal.
        struct Expected {
            const char *text;
            const char *priority;
        };
        const Expected expected[] = {
            {"table_server: started on ", "<6>"},
            {"table_server: connection 1 opened from ", "<6>"},
            {"table_server: refused 1 connection: too many connections", "<4>"},
            {"table_server: connection 1 closed", "<6>"},
            {"table_server: stopped", "<6>"},
        };
        const std::string text = err.text();
        for (const Expected &e : expected) {
            const std::string line = line_with(text, e.text);
            ASSERT_FALSE(line.empty()) << e.text << " in " << text;
            const std::string head = c.journal ? e.priority : "";
            const std::size_t at = line.find(e.text);
            EXPECT_EQ(at, c.journal ? head.size() : tablekit_test::LOG_TIME_BYTES) << line;
            EXPECT_EQ(line.substr(0, head.size()), head) << line;
        }
        for (const std::string &line : lines_of(text)) {
            EXPECT_EQ(tablekit_test::is_log_time_at(line), !c.journal) << line;
        }
    }
}

TEST(ServerLogFormat, AFailedStartIsAnErrorInTheJournal) {
    JournalFile err;
    tablekit_test::TempDir dir;
    const std::string path = dir.file("not_a_store");
    tablekit_test::write_file(path, std::string(200, 'x'));
    tablekit_test::ProcessOptions options;
    options.stderr_fd = err.fd();
    options.environment = {JournalFile::stream_of(err.fd())};
    const ProcessResult result =
        tablekit_test::run_process(tablekit_test::server_command({"-d", path}), options);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(err.text(),
              "<3>table_server: " + path + " is not a table store: not an SQLite database\n");
}

}  // namespace
