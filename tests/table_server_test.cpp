// table_server as a process: its command line, and the protocol, concurrency,
// time-out and stop rules over real loopback connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dialogue_player.h"
#include "line_client.h"
#include "process_runner.h"
#include "protocol_dialogues.h"
#include "server_fixture.h"
#include "signal_interrupter.h"
#include "sysutil.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::Dialogue;
using tablekit_test::DialogueName;
using tablekit_test::expect_clean_stop;
using tablekit_test::LineClient;
using tablekit_test::ProcessResult;
using tablekit_test::program_path;
using tablekit_test::replies_within;
using tablekit_test::run_process;
using tablekit_test::ServerProcess;
using tablekit_test::SharedDialogue;

// Runs table_server with the given arguments until it ends, for cases in which it should end by
// itself. The 5 s limit bounds a run that accepts its arguments and goes on to serve instead of
// exiting. Tests that need a running server use ServerProcess or ChildProcess.
ProcessResult run_server(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{program_path("table_server")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    tablekit_test::ProcessOptions options;
    options.time_limit = 5s;
    return run_process(argv, options);
}

// A connection that has logged in.
// A client logged in as u1. Throws std::runtime_error when LOGIN is not
// answered OK, which, unlike an EXPECT here, also stops the test that asked.
std::unique_ptr<LineClient> logged_in(const ServerProcess &server) {
    // Each call opens a new connection under the same name u1. Several tests rely on the stack
    // belonging to the connection and not to the name: a second u1 starts with an empty one.
    auto client = std::make_unique<LineClient>(server.port());
    // The reply keeps its newline, so the comparison below and those in the tests include it.
    const std::string reply = client->request("LOGIN u1");
    if (reply != "OK\n") {
        throw std::runtime_error("LOGIN u1 answered " + reply);
    }
    return client;
}

// Takes the usage text from one -h run, pins its opening lines, and then requires each bad command
// line to print its complaint followed by that same text on standard error.
TEST(TableServerCommandLine, BadArgumentsGiveUsageAndStatus1) {
    ProcessResult help = run_server({"-h"});
    ASSERT_TRUE(help.exited);
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    const std::string usage = help.out;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // lines after the synopsis may change without breaking this test; the cases below still
    // compare the whole text.
    ASSERT_EQ(usage.rfind("Usage: table_server [-b ADDRESS] [-p PORT] [-i SECONDS] [-T SECONDS] "
                          "[-c N]\n"
                          "                    [-w N] [-m MIB] [-d FILE|URI] [-s always|second] "
                          "[-P N] [-v]\n"
                          "                    [-M [ADDRESS:]PORT]\n",
                          0),
              0u)
        << usage;

    // The complaint is only the part between "table_server: " and the newline; the check in the
    // loop adds both.
    struct Case {
        std::vector<std::string> arguments;
        std::string complaint;
    };
    // Several numbers lie just past a round bound: 65536 does not fit a 16-bit port, and 86401 is
    // one second more than a day. The twenty nines exceed 64 bits, so a parser that wrapped around
    // would be noticed. "-xV" must fail at x before V can print a version. The rule that -s needs
    // a file is tried with -s before and after -d, so it cannot depend on the order of the
    // options.
    const Case cases[] = {
        {{"-x"}, "unknown option -x"},
        {{"--verbose"}, "unknown option --verbose"},
        {{"--help=all"}, "unknown option --help=all"},
        {{"-xV"}, "unknown option -x"},
        {{"-p"}, "option -p needs a value"},
        {{"-p", "65536"}, "bad port 65536"},
        {{"-p", "http"}, "bad port http"},
        {{"-p", "-1"}, "bad port -1"},
        {{"-b", "localhost"}, "bad address localhost"},
        {{"-b", "127.0.0.256"}, "bad address 127.0.0.256"},
        {{"-i", "0"}, "bad idle time 0"},
        {{"-i", "2s"}, "bad idle time 2s"},
        {{"-i", "nan"}, "bad idle time nan"},
        {{"-T", "0"}, "bad hold time 0"},
        {{"-T", "-1"}, "bad hold time -1"},
        {{"-T", "86401"}, "bad hold time 86401"},
        {{"-c", "0"}, "bad connection count 0"},
        {{"-c", "+5"}, "bad connection count +5"},
        {{"-c", "1000001"}, "bad connection count 1000001"},
        {{"-c", "99999999999999999999"}, "bad connection count 99999999999999999999"},
        {{"-m", "0"}, "bad memory size 0"},
        {{"-m", "1.5"}, "bad memory size 1.5"},
        {{"-m", "1048577"}, "bad memory size 1048577"},
        {{"-d", ""}, "bad store (empty)"},
        {{"-s", "never"}, "bad sync mode never"},
        {{"-s", "Always"}, "bad sync mode Always"},
        {{"-w", "0"}, "bad worker count 0"},
        {{"-w", "1025"}, "bad worker count 1025"},
        {{"-w", "two"}, "bad worker count two"},
        {{"-w", "-2"}, "bad worker count -2"},
        {{"-w"}, "option -w needs a value"},
        {{"-P", "0"}, "bad pool size 0"},
        {{"-P", "1001"}, "bad pool size 1001"},
        {{"-s", "second"}, "option -s needs -d FILE"},
        {{"-d", "postgresql://127.0.0.1:1/tables", "-s", "always"}, "option -s needs -d FILE"},
        {{"-s", "always", "-d", "postgres://127.0.0.1:1/tables"}, "option -s needs -d FILE"},
        {{"-P", "5"}, "option -P needs -d URI"},
        {{"-d", "tables.db", "-P", "5"}, "option -P needs -d URI"},
        {{"-M", "localhost:9100"}, "bad metrics address localhost:9100"},
        {{"-M", "::1:9100"}, "bad metrics address ::1:9100"},
        {{"-M", "[127.0.0.1]:9100"}, "bad metrics address [127.0.0.1]:9100"},
        {{"-M", "127.0.0.1:65536"}, "bad metrics address 127.0.0.1:65536"},
        {{"-M", "127.0.0.1:"}, "bad metrics address 127.0.0.1:"},
        {{"-M", "http"}, "bad metrics address http"},
        {{"-M"}, "option -M needs a value"},
        {{"-v", "extra"}, "unexpected argument extra"},
        {{"-p", "0", "extra"}, "unexpected argument extra"},
        {{"--dump"}, "option --dump needs -d FILE|URI"},
        {{"--dump", "-d", "tables.db", "-v"}, "option -v does not apply to --dump"},
        {{"-w", "2", "--dump", "-d", "postgresql://127.0.0.1:1/tables"},
         "option -w does not apply to --dump"},
        {{"--dump", "-d", "tables.db", "extra"}, "unexpected argument extra"},
    };
    for (const Case &c : cases) {
        ProcessResult result = run_server(c.arguments);
        // The printed arguments label each failure, since all cases share the same lines. The
        // checks are EXPECTs, so one failing case does not hide the ones after it.
        const std::string shown = testing::PrintToString(c.arguments);
        EXPECT_TRUE(result.exited) << shown;
        EXPECT_EQ(result.exit_status, 1) << shown;
        EXPECT_EQ(result.out, "") << shown;
        // Equality over the whole of standard error also rules out additional output, such as a
        // log line written before the arguments were refused.
        EXPECT_EQ(result.err, "table_server: " + c.complaint + "\n" + usage) << shown;
    }
}

// Asks for the usage with -h and expects the long option to print the same text, also when it
// follows other valid options.
TEST(TableServerCommandLine, HelpAndVersionGoToStandardOutputWithStatus0) {
    const std::string usage = run_server({"-h"}).out;
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    // In the last case -V comes before the unknown -x and wins: the version is printed and -x
    // draws no complaint. TABLEKIT_VERSION has to be a string literal, because it is joined to its
    // neighbours at compile time.
    const Case cases[] = {
        {{"--help"}, usage},
        {{"-p", "0", "--help"}, usage},
        {{"-V"}, "table_server " TABLEKIT_VERSION "\n"},
        {{"--version"}, "table_server " TABLEKIT_VERSION "\n"},
        {{"-i", "1", "-V", "-x"}, "table_server " TABLEKIT_VERSION "\n"},
    };
    for (const Case &c : cases) {
        ProcessResult result = run_server(c.arguments);
        const std::string shown = testing::PrintToString(c.arguments);
        EXPECT_TRUE(result.exited) << shown;
        EXPECT_EQ(result.exit_status, 0) << shown;
        EXPECT_EQ(result.out, c.out) << shown;
        EXPECT_EQ(result.err, "") << shown;
    }
}

// The start line's "with N worker(s); " for a server under an affinity mask, as taskset sets it.
TEST(TableServerCommandLine, WorkersAreOnePerUsableCpuUnlessWSetsThem) {
    const std::vector<int> cpus = tablekit_test::usable_cpus();
    // The cases below index cpus up to 2, so fewer than three usable CPUs would read past the end
    // of the vector.
    if (cpus.size() < 3) {
        GTEST_SKIP() << "only " << cpus.size() << " CPUs usable";
    }
    struct Case {
        std::vector<int> cpus;
        std::vector<std::string> arguments;
        std::string workers;
    };
    // CPU numbers come from the usable set, as the test itself may run under a mask. The second
    // case leaves out the CPU between its two, so the server has to count the CPUs in the mask and
    // not the span they cover. With -w 3 on one CPU, the option must win over the count.
    const Case cases[] = {
        {{cpus[1]}, {}, "1 worker"},
        {{cpus[0], cpus[2]}, {}, "2 workers"},
        {{cpus[1]}, {"-w", "3"}, "3 workers"},
        {{}, {"-w", "1"}, "1 worker"},
    };
    for (const Case &c : cases) {
        const std::string shown =
            testing::PrintToString(c.cpus) + " " + testing::PrintToString(c.arguments);
        std::vector<std::string> argv{program_path("table_server"), "-p", "0"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        tablekit_test::ProcessOptions options;
        options.cpus = c.cpus;
        tablekit_test::ChildProcess server(argv, options);
        // The newline completes the "listening on" line. A SIGTERM sent before that could arrive
        // while the server is still starting, and the output examined below might be missing.
        ASSERT_TRUE(server.wait_for_output("\n", 10s)) << shown << server.errors_so_far();
        server.send_signal(SIGTERM);
        const ProcessResult result = server.wait();
        EXPECT_EQ(result.exit_status, 0) << shown;
        const std::string listening = "table_server: listening on ";
        ASSERT_EQ(result.out.rfind(listening, 0), 0u) << shown << result.out;
        const std::string endpoint =
            result.out.substr(listening.size(), result.out.size() - 1 - listening.size());
        const std::string start = tablekit_test::start_line(result.err);
        // Ties the logged endpoint to the one announced on standard output. The semicolon right
        // after the worker count makes singular and plural matter: "1 workers" would not match.
        // What follows "connections, " is left open.
        EXPECT_EQ(start.rfind("table_server: started on " + endpoint + " with " + c.workers +
                                  "; at most 10000 connections, ",
                              0),
                  0u)
            << shown << start;
    }
}

// The first server holds its port until the test ends, so the second cannot bind it. This is a
// failure at run time, not a bad argument: the status is 1 again, but no usage text follows the
// message.
TEST(TableServerCommandLine, PortInUseIsReported) {
    ServerProcess first;
    ProcessResult second = run_server({"-p", first.port()});
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.out, "");
    // The message is a log line, so its time has to be removed before it can be compared exactly.
    EXPECT_EQ(tablekit_test::without_log_times(second.err),
              "table_server: cannot listen on 127.0.0.1 port " + first.port() +
                  ": Address already in use\n");
}

TEST(TableServerCommandLine, ListensOnIpv6WhenAsked) {
    // Held by pointer because the server is constructed inside the try block but used after it. A
    // std::runtime_error from the constructor is taken to mean that the machine has no IPv6
    // loopback, and skips the test.
    std::unique_ptr<ServerProcess> server;
    try {
        server = std::make_unique<ServerProcess>(std::vector<std::string>{"-b", "::1"});
    } catch (const std::runtime_error &e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    LineClient client(server->port(), "::1");
    EXPECT_EQ(client.request("LOGIN u1"), "OK\n");
    ProcessResult result = server->stop();
    EXPECT_EQ(result.exit_status, 0);
    // The IPv6 address is printed in brackets, which keeps its own colons apart from the one
    // before the port.
    EXPECT_EQ(result.out, "table_server: listening on [::1]:" + server->port() + "\n");
}

// An empty fixture that only carries the parameter type. Each dialogue becomes a test of its own
// with a new server, so tables stored by one cannot affect the replies of another.
class TableServerDialogue : public testing::TestWithParam<Dialogue> {};

TEST_P(TableServerDialogue, RepliesOverTheNetwork) {
    ServerProcess server;
    tablekit_test::play_dialogue(server, GetParam());
}

// DialogueName builds the test names here and in the two suites below, so it has to accept
// Dialogue, SharedDialogue and Race alike.
INSTANTIATE_TEST_SUITE_P(Protocol, TableServerDialogue,
                         testing::ValuesIn(tablekit_test::protocol_dialogues()), DialogueName());

class SharedServerDialogue : public testing::TestWithParam<SharedDialogue> {};

TEST_P(SharedServerDialogue, RepliesOverTheNetwork) {
    ServerProcess server;
    tablekit_test::play_shared_dialogue(server, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Protocol, SharedServerDialogue,
                         testing::ValuesIn(tablekit_test::shared_dialogues()), DialogueName());

// Each race also gets a server of its own, so the answers it may give depend only on its own
// requests and not on tables left by an earlier race.
class ServerRace : public testing::TestWithParam<tablekit_test::Race> {};

TEST_P(ServerRace, GivesOnlyTheAnswersOfOneOrder) {
    ServerProcess server;
    tablekit_test::play_race(server, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Protocol, ServerRace, testing::ValuesIn(tablekit_test::shared_races()),
                         DialogueName());

TEST(TableServer, PipelinedRequestsAreAnsweredInOrder) {
    ServerProcess server;
    LineClient client(server.port());
    // All six requests leave in one send, before any reply is read. ADD replaces 1 and 2 by their
    // sum, hence DATA 3. BYE is still answered, and only then does the server close the
    // connection.
    client.send("LOGIN u1\nPUSH 1\nPUSH 2\nADD\nTOP\nBYE\n");
    for (const char *reply : {"OK\n", "OK\n", "OK\n", "OK\n", "DATA 3\n", "OK\n"}) {
        EXPECT_EQ(client.read_line(), reply);
    }
    EXPECT_TRUE(client.closed_by_peer());
}

// Bursts of several reads' worth, each ended by a half-close or followed by more
// requests: every request is applied in order and answered, and a half-closed
// connection ends only after its last reply. ADD folds each PUSH into one sum,
// so a request lost, repeated or reordered shows in the final TOP.
TEST(TableServer, BurstsLargerThanOneReadAreAnsweredWholeAndInOrder) {
    constexpr int ADDS = 4000;  // 44,000 bytes: more than two reads of the server
    std::string burst = "LOGIN u1\nPUSH 1\n";
    for (int i = 0; i < ADDS; ++i) {
        burst += "PUSH 2\nADD\n";
    }
    burst += "TOP\nPOP\n";
    // With 4000 rounds the sum is 1 + 2 * 4000 = 8001. One lost round would give 7999, one
    // repeated round 8003.
    const std::string sum = "DATA " + std::to_string(1 + 2 * ADDS) + "\n";
    ServerProcess server;
    // Both rounds use the same server. The second connection begins with an empty stack, so the
    // expected sum is the same again.
    for (const bool half_close : {true, false}) {
        SCOPED_TRACE(half_close ? "half-closed after the burst" : "kept open");
        LineClient client(server.port());
        client.send(burst);
        if (half_close) {
            client.shutdown_write();
        }
        // One OK each for LOGIN and PUSH 1 and two for every round make 8002 replies. ASSERT stops
        // at the first wrong one, whose number tells how far the server came; going on would
        // report thousands of mismatches.
        for (int i = 0; i < 2 + 2 * ADDS; ++i) {
            ASSERT_EQ(client.read_line(), "OK\n") << "reply " << i;
        }
        ASSERT_EQ(client.read_line(), sum);
        ASSERT_EQ(client.read_line(), "OK\n");
        if (half_close) {
            EXPECT_TRUE(client.closed_by_peer());
        } else {
            EXPECT_EQ(client.request("PUSH 3"), "OK\n");
        }
    }
}

// One worker serves a connection that keeps more requests coming than one read
// takes, and reads its replies as they come, beside another that asks one at a
// time: the second is answered while the flood goes on, and the flood loses no
// reply.
TEST(TableServer, AFloodingConnectionDoesNotStarveAnotherOfItsWorker) {
    // A single worker forces both connections onto the same thread. With more workers, the steady
    // client could be answered by another one and the test would prove nothing.
    ServerProcess server({"-w", "1"});
    LineClient steady(server.port());
    ASSERT_EQ(steady.request("LOGIN u2"), "OK\n");
    // A bare descriptor, because two threads use this connection at the same time, one writing and
    // one reading.
    const int flood = open_clientfd("127.0.0.1", server.port().c_str());
    ASSERT_GE(flood, 0);
    constexpr int CHUNKS = 256;
    constexpr long TOPS_PER_CHUNK = 16 * 1024;  // 64 KiB: four reads of the server
    std::string chunk;
    for (long i = 0; i < TOPS_PER_CHUNK; ++i) {
        chunk += "TOP\n";
    }
    const std::string start = "LOGIN u1\nPUSH 1\n";  // then each TOP is "DATA 1\n"
    // These two carry the only news that passes between the threads while they run: steady_done
    // tells the writer to stop early, and chunks_sent tells the main thread how far the flood has
    // come.
    std::atomic<bool> steady_done{false};
    std::atomic<int> chunks_sent{0};
    // Sends until the steady client is done, all chunks are out or a write fails, and counts only
    // chunks written whole. The half-close at the end makes the server finish its replies and
    // close, which in turn ends the reader's loop.
    std::thread writer([&] {
        bool ok = rio_writen(flood, start.data(), start.size()) >= 0;
        for (int i = 0; ok && i < CHUNKS && !steady_done; ++i) {
            ok = rio_writen(flood, chunk.data(), chunk.size()) >= 0;
            chunks_sent += ok ? 1 : 0;
        }
        shutdown(flood, SHUT_WR);
    });
    long received = 0;
    // Drains the replies while the writer is still sending. Without it they would fill the socket
    // buffers and the flood would stall. The poll gives up after 60 s without data, so a stuck
    // server fails the test instead of hanging it. The plain long is enough for the count, as the
    // main thread reads it only after the join.
    std::thread reader([&] {
        char buffer[64 * 1024];
        pollfd ready{flood, POLLIN, 0};
        while (poll(&ready, 1, 60 * 1000) == 1) {
            const ssize_t count = read(flood, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            received += count;
        }
    });
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(steady.request("PUSH " + std::to_string(i)), "OK\n") << "request " << i;
    }
    // Must be read before steady_done is set, so that it shows how much of the flood had been sent
    // when the last steady reply came.
    const int sent_meanwhile = chunks_sent;
    steady_done = true;
    writer.join();
    reader.join();
    close(flood);
    EXPECT_LT(sent_meanwhile, CHUNKS) << "the steady client was answered only after the flood";
    // The 6 bytes are the two "OK\n" for LOGIN and PUSH, and each TOP brings the 7 bytes of "DATA
    // 1\n". One chunk thus yields 7 * 16384 = 114,688 bytes, and any lost or additional reply
    // changes the total.
    EXPECT_EQ(received, 6 + 7 * TOPS_PER_CHUNK * chunks_sent);
}

// telnet and nc -C end their lines so; the reply lines still end in LF alone.
TEST(TableServer, CarriageReturnBeforeTheNewlineIsDropped) {
    ServerProcess server;
    LineClient client(server.port());
    client.send("LOGIN u1\r\nPUSH 1\r\nPUSH 2\nADD\r\nTOP\r\nPUSH 4\r\r\n");
    for (const char *reply : {"OK\n", "OK\n", "OK\n", "OK\n", "DATA 3\n"}) {
        EXPECT_EQ(client.read_line(), reply);
    }
    // Only the one CR before the newline goes: a value ending in CR is no value.
    EXPECT_EQ(client.read_line(), "ERROR \"Invalid arguments (number and/or format)\"\n");
    EXPECT_TRUE(client.closed_by_peer());
}

TEST(TableServer, NulByteStaysInsideTheLine) {
    ServerProcess server;
    auto client = logged_in(server);
    // The length is passed explicitly, because a string built from the bare literal would end at
    // the NUL and hold only "a".
    const std::string value("a\0b", 3);
    EXPECT_EQ(client->request("PUSH " + value), "OK\n");
    EXPECT_EQ(client->request("TOP"), "DATA " + value + "\n");
}

TEST(TableServer, OverlongLineIsRefusedAndClosed) {
    ServerProcess server;
    auto client = logged_in(server);
    // The line is far too long but does end in a newline, so a server that dropped only the first
    // part could take the remaining v's for a second request. The check for a further reply rules
    // that out.
    client->send("PUSH " + std::string(2000, 'v') + "\n");
    EXPECT_EQ(client->read_line(), "ERROR \"Encoded message exceeds maximum length\"\n");
    std::string line;
    EXPECT_FALSE(replies_within(*client, 5s, line))
        << "the rest of the line was answered: " << line;

    auto next = logged_in(server);  // everyone else is still served
    EXPECT_EQ(next->request("TOP"), "FAILED \"stack is empty\"\n");
}

TEST(TableServer, GarbageAndBrokenClientsLeaveOthersServed) {
    ServerProcess server;
    auto steady = logged_in(server);
    {
        LineClient garbage(server.port());
        std::string bytes;
        // Counts down so that the newline, byte 10, comes late: bytes 255 to 11 form one complete
        // line of 245 bytes, and 9 to 0 are left as the start of an unfinished one. Counting up
        // would put the newline after only ten bytes.
        for (int b = 255; b >= 0; --b) {
            bytes += static_cast<char>(b);
        }
        garbage.send(bytes);
        std::string line;
        EXPECT_TRUE(replies_within(garbage, 5s, line));
        // Only the form of the answer is fixed here, not which error the server picks for such a
        // line.
        EXPECT_EQ(line.rfind("ERROR \"", 0), 0u) << line;
    }
    {
        // The last request has no newline, so the server has to keep it and wait. The steady
        // client is served first while this connection hangs and then again after the end of the
        // block has closed it.
        LineClient half(server.port());
        half.send("LOGIN u1\nPUSH 1\nGET t1");  // then stalls, and later vanishes
        EXPECT_EQ(half.read_line(), "OK\n");
        EXPECT_EQ(half.read_line(), "OK\n");
        EXPECT_EQ(steady->request("PUSH 5"), "OK\n");
        EXPECT_EQ(steady->request("SET t1 k1"), "OK\n");
    }
    EXPECT_EQ(steady->request("GET t1 k1"), "OK\n");
    EXPECT_EQ(steady->request("TOP"), "DATA 5\n");
}

TEST(TableServer, PlainRequestWaitsForTransactionWithoutStallingOthers) {
    ServerProcess server;
    auto holder = logged_in(server);
    auto waiter = logged_in(server);
    auto bystander = logged_in(server);
    EXPECT_EQ(holder->request("BEGIN"), "OK\n");
    EXPECT_EQ(holder->request("PUSH 2"), "OK\n");
    EXPECT_EQ(holder->request("SET t1 k1"), "OK\n");

    // A plain GET, outside any transaction, on the table that the holder has changed but not
    // committed. It is sent without waiting for a reply, since none may come yet.
    waiter->send("GET t1 k1\n");
    std::string line;
    EXPECT_FALSE(replies_within(*waiter, 300ms, line)) << "answered while t1 was held: " << line;
    // The bystander touches only its own stack and another table, t2, so the waiting GET must not
    // hold it up.
    EXPECT_EQ(bystander->request("PUSH 3"), "OK\n");
    EXPECT_EQ(bystander->request("SET t2 k1"), "OK\n");

    EXPECT_EQ(holder->request("COMMIT"), "OK\n");
    // The reply to the GET sent earlier: COMMIT releases it without the client asking again. It
    // sees the committed value, as the TOP shows.
    EXPECT_EQ(waiter->read_line(), "OK\n");
    EXPECT_EQ(waiter->request("TOP"), "DATA 2\n");
}

TEST(TableServer, DisconnectInsideTransactionRollsBack) {
    ServerProcess server;
    auto observer = logged_in(server);
    EXPECT_EQ(observer->request("PUSH old"), "OK\n");
    EXPECT_EQ(observer->request("SET t1 k1"), "OK\n");
    {
        // The client lives only within this block. Its destruction at the closing brace drops the
        // connection with the transaction still open, which is the event under test.
        auto client = logged_in(server);
        EXPECT_EQ(client->request("BEGIN"), "OK\n");
        EXPECT_EQ(client->request("PUSH new"), "OK\n");
        EXPECT_EQ(client->request("SET t1 k1"), "OK\n");
    }
    // Waits, if need be, until the server has seen the disconnection.
    EXPECT_EQ(observer->request("BEGIN"), "OK\n");
    EXPECT_EQ(observer->request("GET t1 k1"), "OK\n");
    EXPECT_EQ(observer->request("COMMIT"), "OK\n");
    EXPECT_EQ(observer->request("TOP"), "DATA old\n");
}

TEST(TableServer, IdleTransactionIsRolledBackAndItsWaiterServed) {
    // The idle time takes fractions of a second, which keeps the wait for the time-out short.
    ServerProcess server({"-i", "0.3"});
    auto holder = logged_in(server);
    auto waiter = logged_in(server);
    // In one piece, so that no pause of this process between the requests
    // counts as idle.
    holder->send("BEGIN\nPUSH 2\nSET t1 k1\nPUSH 3");  // half a request, then nothing
    for (const char *request : {"BEGIN", "PUSH 2", "SET t1 k1"}) {
        EXPECT_EQ(holder->read_line(), "OK\n") << request;
    }

    waiter->send("GET t1 k1\n");
    std::string line;
    // The allowance of 10 s is far above the idle time of 0.3 s, so a slow machine does not fail
    // the test, while a server that keeps the transaction open still does.
    EXPECT_TRUE(replies_within(*waiter, 10s, line));
    EXPECT_EQ(line, "FAILED \"no such table t1\"\n");  // the rollback took the new table too
    EXPECT_TRUE(holder->closed_by_peer());
}

TEST(TableServer, ActiveTransactionAndIdleConnectionsStayOpen) {
    ServerProcess server({"-i", "2"});
    auto idle = logged_in(server);
    auto active = logged_in(server);
    EXPECT_EQ(active->request("BEGIN"), "OK\n");
    // 3 s in all, a request every 200 ms: a pause of this process of up to
    // 1.8 s still leaves no 2 s without one.
    for (int i = 0; i < 15; ++i) {
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(active->request("PUSH 1"), "OK\n") << "request " << i;
    }
    EXPECT_EQ(active->request("COMMIT"), "OK\n");
    // This connection has been silent for about 3 s, longer than the idle time of 2 s, and is
    // still served. The limit therefore applies to an open transaction and not to a connection
    // that merely has nothing to ask.
    EXPECT_EQ(idle->request("TOP"), "FAILED \"stack is empty\"\n");
}

TEST(TableServer, StopSignalRollsBackAndClosesEveryConnection) {
    // Each signal ends its server, so each round starts a new one and logs in again.
    for (int signal_number : {SIGTERM, SIGINT}) {
        ServerProcess server;
        auto holder = logged_in(server);
        auto waiter = logged_in(server);
        EXPECT_EQ(holder->request("BEGIN"), "OK\n");
        EXPECT_EQ(holder->request("PUSH 1"), "OK\n");
        EXPECT_EQ(holder->request("SET t1 k1"), "OK\n");
        waiter->send("GET t1 k1\n");
        // Read, and handled once the server idles: the GET is parked behind
        // the holder's transaction.
        ASSERT_TRUE(waiter->wait_until_peer_read()) << strsignal(signal_number);
        ASSERT_TRUE(tablekit_test::wait_until_asleep(server.process().pid()))
            << strsignal(signal_number);

        server.process().send_signal(signal_number);
        ProcessResult result = server.stop();
        EXPECT_FALSE(result.timed_out) << strsignal(signal_number);
        EXPECT_EQ(result.exit_status, 0) << strsignal(signal_number);
        EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << strsignal(signal_number);
        EXPECT_TRUE(holder->closed_by_peer()) << strsignal(signal_number);
        // Nothing before the end: the GET was answered neither before the
        // signal nor by a grant that the holder's rollback made.
        EXPECT_TRUE(waiter->closed_by_peer()) << strsignal(signal_number);
    }
}

// Closing the terminal that started a server must not end it.
TEST(TableServer, HangupIsIgnored) {
    ServerProcess server;
    auto client = logged_in(server);
    // The default action of SIGHUP is to end the process. The requests that follow need the server
    // alive, both for the connection that was open and for a new one.
    server.process().send_signal(SIGHUP);
    EXPECT_EQ(client->request("PUSH 1"), "OK\n");
    EXPECT_EQ(logged_in(server)->request("TOP"), "FAILED \"stack is empty\"\n");
    const ProcessResult result = server.stop();
    EXPECT_TRUE(result.exited);
    // Shows that the server left by its own exit and was not killed by a signal, which would also
    // cover a hangup that took effect late.
    EXPECT_EQ(result.term_signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
}

TEST(TableServer, ServesAThousandConnectionsAtOnce) {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // A process may raise its soft limit up to the hard one without privileges. This has to happen
    // before the server starts, because a child inherits the limits of its parent and needs a
    // descriptor for each connection too.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    // 1000 connections plus a margin of 100 for whatever else a process keeps open.
    if (files.rlim_cur < 1100) {
        GTEST_SKIP() << "only " << files.rlim_cur << " descriptors allowed";
    }
    ServerProcess server;
    std::vector<std::unique_ptr<LineClient>> clients;
    // Only sends here and reads no replies until all clients are connected, so the thousand
    // connections really exist at the same time. Each stores its own number under its own key,
    // such as 111 under k111.
    for (int i = 0; i < 1000; ++i) {
        clients.push_back(std::make_unique<LineClient>(server.port()));
        clients.back()->send("LOGIN u1\nPUSH " + std::to_string(i) + "\nSET t1 k" +
                             std::to_string(i) + "\n");
    }
    for (auto &client : clients) {
        for (int reply = 0; reply < 3; ++reply) {
            ASSERT_EQ(client->read_line(10s), "OK\n");
        }
    }
    // Steps of 111 sample ten keys from k0 to k999, both ends included. One client reads them all,
    // which shows that values set over other connections arrived in the shared table.
    for (int i = 0; i < 1000; i += 111) {
        EXPECT_EQ(clients[0]->request("GET t1 k" + std::to_string(i)), "OK\n");
        EXPECT_EQ(clients[0]->request("TOP"), "DATA " + std::to_string(i) + "\n");
    }
    // Closes all connections first, so the clean stop is checked on a server that has just lost a
    // thousand clients.
    clients.clear();
    expect_clean_stop(server, server.port());
}

}  // namespace
