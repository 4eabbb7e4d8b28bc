// table_server's bounds and timers as a process on loopback: the connection
// cap and the descriptor limit that lowers it, the memory for tables and for
// each connection, the longest hold of a table, a COMMIT that races the idle
// deadline, and the log that reports them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "process_runner.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::LineClient;
using tablekit_test::ProcessResult;
using tablekit_test::resident_kib;
using tablekit_test::ServerProcess;

const std::string REFUSAL = "ERROR \"too many connections\"\n";

std::unique_ptr<LineClient> logged_in(const ServerProcess &server) {
    auto client = std::make_unique<LineClient>(server.port());
    EXPECT_EQ(client->request("LOGIN u1"), "OK\n");
    return client;
}

// The sum of the counts in the log's lines "table_server: refused N <thing>s: <reason>" (or
// "refused 1 <thing>: <reason>"), and how many such lines there were.
struct Refusals {
    long total = 0;
    int lines = 0;
};

Refusals refusals_in(const std::string &log, const std::string &thing, const std::string &reason) {
    Refusals found;
    std::size_t start = 0;
    const std::string prefix = "table_server: refused ";
    while ((start = log.find(prefix, start)) != std::string::npos) {
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        std::size_t used = 0;
        const long count = std::stol(line.substr(prefix.size()), &used);
        const std::string rest = line.substr(prefix.size() + used);
        if (rest == " " + thing + (count == 1 ? "" : "s") + ": " + reason) {
            found.total += count;
            ++found.lines;
        }
        start = end;
    }
    return found;
}

// The connection closes once its server has seen its predecessor go; that
// is a moment after the close, so the new one is retried for a while.
std::unique_ptr<LineClient> served_when_room(const ServerProcess &server) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto client = std::make_unique<LineClient>(server.port());
        const std::string reply = client->request("LOGIN u1");
        if (reply == "OK\n" || std::chrono::steady_clock::now() >= deadline) {
            EXPECT_EQ(reply, "OK\n");
            return client;
        }
        EXPECT_EQ(reply, REFUSAL);
        std::this_thread::sleep_for(20ms);
    }
}

TEST(ServerLimits, ConnectionPastTheCapGetsOneErrorLineAndTheRestAreServed) {
    constexpr int CAP = 3;
    constexpr int REFUSED = 50;
    ServerProcess server({"-c", std::to_string(CAP)});
    std::vector<std::unique_ptr<LineClient>> served;
    for (int i = 0; i < CAP; ++i) {
        served.push_back(logged_in(server));
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < REFUSED; ++i) {
        LineClient refused(server.port());
        ASSERT_EQ(refused.read_line(), REFUSAL) << "connection " << CAP + 1 + i;
        EXPECT_TRUE(refused.closed_by_peer());
    }
    for (auto &client : served) {
        EXPECT_EQ(client->request("PUSH 1"), "OK\n");
    }
    served.pop_back();
    served.push_back(served_when_room(server));
    // Its retries may have been refused too, for as long as they took.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(served.back()->request("TOP"), "FAILED \"stack is empty\"\n");

    served.clear();
    const ProcessResult result = server.stop();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
    const Refusals logged = refusals_in(result.err, "connection", "too many connections");
    EXPECT_GE(logged.total, REFUSED) << result.err;  // more if a retry above was refused
    EXPECT_LE(logged.lines, seconds.count() + 3) << "not once a second: " << result.err;
}

// Descriptors that the server's own need are kept out of the clients' reach: the cap is lowered
// to what the limit leaves, that many are served and the next is refused as past the cap.
TEST(ServerLimits, DescriptorLimitLowersTheCapToWhatItCanServe) {
    constexpr int LIMIT = 64;
    ServerProcess server({"-w", "2"}, 10s, LIMIT);
    const std::string start = tablekit_test::start_line(server.process().errors_so_far());
    const long cap = tablekit_test::announced_cap(start);
    EXPECT_EQ(start, "table_server: started on 127.0.0.1:" + server.port() +
                         " with 2 workers; at most " + std::to_string(cap) +
                         " connections (lowered from 10000 to fit the limit of " +
                         std::to_string(LIMIT) +
                         " open files), 1024 MiB for tables; transactions end after 5 s idle or "
                         "30 s holding a table\n");
    // Some 10 of the server's own, and a few for a moment.
    ASSERT_GE(cap, LIMIT - 24);
    ASSERT_LE(cap, LIMIT - 10);

    std::vector<std::unique_ptr<LineClient>> served;
    for (long i = 0; i < cap; ++i) {
        served.push_back(std::make_unique<LineClient>(server.port()));
        served.back()->send("LOGIN u1\nPUSH " + std::to_string(i) + "\nSET t1 k" +
                            std::to_string(i) + "\n");
    }
    for (long i = 0; i < cap; ++i) {
        for (int reply = 0; reply < 3; ++reply) {
            ASSERT_EQ(served[i]->read_line(10s), "OK\n") << "connection " << i;
        }
    }
    for (int i = 0; i < 3; ++i) {
        LineClient refused(server.port());
        ASSERT_EQ(refused.read_line(10s), REFUSAL);
        EXPECT_TRUE(refused.closed_by_peer());
    }
    EXPECT_EQ(served.front()->request("GET t1 k" + std::to_string(cap - 1)), "OK\n");
    EXPECT_EQ(served.front()->request("TOP"), "DATA " + std::to_string(cap - 1) + "\n");

    served.pop_back();
    served.push_back(served_when_room(server));
    EXPECT_EQ(served.back()->request("TOP"), "FAILED \"stack is empty\"\n");
    served.clear();
    const ProcessResult result = server.stop();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
    EXPECT_GE(refusals_in(result.err, "connection", "too many connections").total, 3) << result.err;
    EXPECT_EQ(refusals_in(result.err, "connection", "out of file descriptors").lines, 0)
        << result.err;
}

// A limit that leaves no descriptor for a client is a start error, not a server that
// refuses everyone.
TEST(ServerLimits, DescriptorLimitWithNoRoomForAConnectionIsAStartError) {
    constexpr int LIMIT = 12;
    tablekit_test::ProcessOptions options;
    options.time_limit = 10s;
    const ProcessResult result =
        tablekit_test::run_process(tablekit_test::server_command({"-w", "1"}, LIMIT), options);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    const std::string err = tablekit_test::without_log_times(result.err);
    const std::string start = "table_server: the limit of " + std::to_string(LIMIT) +
                              " open files leaves no room for connections beside the server's own ";
    ASSERT_EQ(err.rfind(start, 0), 0u) << result.err;
    std::size_t used = 0;
    const long own = std::stol(err.substr(start.size()), &used);
    EXPECT_GT(own, LIMIT);
    EXPECT_EQ(err.substr(start.size() + used), "\n");
}

TEST(ServerLimits, MemoryCapRefusesWritesKeepsReadsAndBoundsTheProcess) {
    // Four times the cap or more offered in batches of pipelined writes, each to a new key; the
    // POP empties the stack whether the SET took the value or not. Every value is checked as it
    // is decoded, which the thread sanitizer makes about ten times slower: a sanitizer build has
    // a small cap, and so is offered less, to stay well within the test's time on a loaded
    // machine; the bound on the process matters in the optimised build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int MEMORY_MIB = 2;
    constexpr int BATCHES = 80;             // 8 MiB
    constexpr long BOUND_KIB = 512 * 1024;  // shadow memory and quarantine
#else
    constexpr int MEMORY_MIB = 64;
    constexpr int BATCHES = 2000;  // 200 MiB
    constexpr long BOUND_KIB = 160 * 1024;
#endif
    ServerProcess server({"-m", std::to_string(MEMORY_MIB)});
    auto client = logged_in(server);
    EXPECT_EQ(client->request("PUSH first"), "OK\n");
    EXPECT_EQ(client->request("SET t1 k0"), "OK\n");

    const std::string value(1000, 'v');
    constexpr int BATCH = 100;
    long refused = 0;
    for (int batch = 0; batch < BATCHES; ++batch) {
        std::string lines;
        for (int i = 0; i < BATCH; ++i) {
            lines +=
                "PUSH " + value + "\nSET t1 k" + std::to_string(batch * BATCH + i + 1) + "\nPOP\n";
        }
        client->send(lines);
        for (int i = 0; i < BATCH; ++i) {
            ASSERT_EQ(client->read_line(), "OK\n");
            const std::string reply = client->read_line();
            if (reply == "OK\n") {
                ASSERT_EQ(client->read_line(), "FAILED \"stack is empty\"\n");
            } else {
                ASSERT_EQ(reply, "FAILED \"out of memory\"\n");
                ++refused;
                ASSERT_EQ(client->read_line(), "OK\n");
            }
        }
    }
    EXPECT_GT(refused, BATCHES * BATCH / 4);
    const long kib = resident_kib(server.process().pid());
    EXPECT_LT(kib, BOUND_KIB);
    std::printf("table_server VmRSS with -m %d after %d MiB offered: %ld KiB\n", MEMORY_MIB,
                BATCHES / 10, kib);

    for (const char *request : {"GET t1 k0", "TOP", "POP", "GET t1 k1", "POP", "BEGIN", "COMMIT"}) {
        const std::string reply = client->request(request);
        EXPECT_TRUE(reply == "OK\n" || reply == "DATA first\n") << request << ": " << reply;
    }
    const ProcessResult result = server.stop();
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
    EXPECT_EQ(refusals_in(result.err, "write", "out of memory for tables").total, refused);
}

// The process's bound as the manual page states it: a fixed part, a part per worker, the
// tables' -m and a part per connection.
constexpr long FIXED_KIB = 16 * 1024;
constexpr long PER_WORKER_KIB = 1024;
constexpr long PER_CONNECTION_KIB = 116;
// A connection's stack holds values worth 64 KiB, each charged its length and 32 bytes.
constexpr std::size_t STACK_BYTES = 64 * 1024;
constexpr std::size_t STACK_VALUE_OVERHEAD = 32;
const std::string OUT_OF_MEMORY = "FAILED \"out of memory\"\n";

// The worker count from the server's start line ("... with N workers; ...").
long workers_of(const std::string &log) {
    const std::size_t with = log.find(" with ");
    return with == std::string::npos ? 0 : std::stol(log.substr(with + 6));
}

TEST(ServerLimits, ConnectionsThatFillEveryBufferStayWithinTheProcessBound) {
    // Each connection fills its stack, sees a PUSH and a GET past it refused, then asks for more
    // replies than it reads, through a small receive buffer, and sends more requests than the
    // server takes in one read, ending in a partial line. Under a sanitizer every allocation
    // carries red zones and freed memory waits in a quarantine, so the process's size says
    // nothing of the server's own: fewer connections, and no check of the size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int CONNECTIONS = 40;
#else
    constexpr int CONNECTIONS = 400;
#endif
    ServerProcess server({"-m", "1", "-c", std::to_string(CONNECTIONS + 1)});
    const std::string value(1018, 'v');  // its PUSH line is 1,024 bytes, the longest
    auto writer = logged_in(server);
    ASSERT_EQ(writer->request("PUSH " + value), "OK\n");
    ASSERT_EQ(writer->request("SET t1 k1"), "OK\n");

    const std::size_t fits = STACK_BYTES / (value.size() + STACK_VALUE_OVERHEAD);
    std::string fill = "LOGIN u1\n";
    for (std::size_t i = 0; i <= fits; ++i) {
        fill += "PUSH " + value + "\n";
    }
    fill += "GET t1 k1\n";
    std::string unread;
    for (int i = 0; i < 200; ++i) {
        unread += "TOP\n";
    }
    for (int i = 0; i < 70; ++i) {
        unread += "PUSH " + value + "\n";
    }
    unread += "PUSH " + value.substr(0, 900);

    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < CONNECTIONS; ++i) {
        clients.push_back(std::make_unique<LineClient>(server.port(), "127.0.0.1", 4096));
        LineClient &client = *clients.back();
        client.send(fill);
        for (std::size_t reply = 0; reply <= fits; ++reply) {
            ASSERT_EQ(client.read_line(), "OK\n") << "connection " << i << ", reply " << reply;
        }
        ASSERT_EQ(client.read_line(), OUT_OF_MEMORY) << "PUSH past the stack, connection " << i;
        ASSERT_EQ(client.read_line(), OUT_OF_MEMORY) << "GET past the stack, connection " << i;
        client.send(unread);
    }
    ASSERT_TRUE(tablekit_test::wait_until_at_rest(server.process().pid(), 30s));
    const long kib = resident_kib(server.process().pid());
    const long workers = workers_of(server.process().errors_so_far());
    ASSERT_GT(workers, 0) << server.process().errors_so_far();
    const long bound_kib =
        FIXED_KIB + workers * PER_WORKER_KIB + 1024 + (CONNECTIONS + 1) * PER_CONNECTION_KIB;
    std::printf("table_server VmRSS with %d connections that fill every buffer, %ld workers: "
                "%ld KiB; bound %ld KiB\n",
                CONNECTIONS, workers, kib, bound_kib);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(kib, bound_kib);
#endif

    clients.clear();
    EXPECT_EQ(writer->request("GET t1 k1"), "OK\n");  // the server goes on
    const ProcessResult result = server.stop();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
}

TEST(ServerLimits, RepliesPastTheReplyQueueBoundAllComeWithoutMoreInput) {
    // One read's requests ask for many times the replies a connection queues. Those held back
    // for room must be answered once the queue drains, though no more input comes.
    ServerProcess server;
    auto client = logged_in(server);
    const std::string value(1018, 'v');
    ASSERT_EQ(client->request("PUSH " + value), "OK\n");
    constexpr int TOPS = 200;
    std::string tops;
    for (int i = 0; i < TOPS; ++i) {
        tops += "TOP\n";
    }
    client->send(tops);
    for (int i = 0; i < TOPS; ++i) {
        ASSERT_EQ(client->read_line(), "DATA " + value + "\n") << "reply " << i;
    }
}

TEST(ServerLimits, HoldLimitEndsAChattyTransactionAndItsWaiterIsAnswered) {
    ServerProcess server({"-T", "1", "-i", "60"});
    auto holder = logged_in(server);
    auto waiter = logged_in(server);
    EXPECT_EQ(holder->request("PUSH 1"), "OK\n");
    EXPECT_EQ(holder->request("SET t1 k1"), "OK\n");
    EXPECT_EQ(holder->request("BEGIN"), "OK\n");
    EXPECT_EQ(holder->request("GET t1 k1"), "OK\n");
    waiter->send("GET t1 k1\n");

    // Never idle, so only the hold limit can end it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        try {
            holder->send("PUSH 2\n");
            ended = holder->read_line() != "OK\n";
        } catch (const std::runtime_error &) {
            ended = true;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended) << "the holder was never stopped";
    EXPECT_EQ(waiter->read_line(10s), "OK\n");
    EXPECT_EQ(waiter->request("TOP"), "DATA 1\n");
}

// A COMMIT sent right at the idle deadline is either answered OK and applied, or not
// handled at all and the connection closed; never applied without its reply.
TEST(ServerLimits, CommitAtTheIdleDeadlineIsNeverAppliedWithoutItsReply) {
    constexpr int ROUNDS = 1000;
    ServerProcess server({"-i", "0.004"});
    auto reader = logged_in(server);
    EXPECT_EQ(reader->request("PUSH 0"), "OK\n");
    EXPECT_EQ(reader->request("SET t1 k1"), "OK\n");
    std::mt19937 random(13);
    long current = 0;
    int committed = 0;
    int cut = 0;
    for (int round = 1; round <= ROUNDS; ++round) {
        LineClient client(server.port());
        client.send("LOGIN u1\nBEGIN\nGET t1 k1\nPUSH " + std::to_string(round) + "\nSET t1 k1\n");
        bool open = true;
        for (int reply = 0; reply < 5 && open; ++reply) {
            try {
                open = client.read_line() == "OK\n";
            } catch (const std::runtime_error &) {
                open = false;  // the idle deadline passed already
            }
        }
        bool acknowledged = false;
        if (open) {
            std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 4000));
            try {
                client.send("COMMIT\n");
                acknowledged = client.read_line() == "OK\n";
            } catch (const std::runtime_error &) {
            }
        }
        EXPECT_EQ(reader->request("GET t1 k1"), "OK\n");
        const std::string data = reader->request("TOP");
        EXPECT_EQ(reader->request("POP"), "OK\n");
        if (acknowledged) {
            ++committed;
            current = round;
        } else {
            ++cut;
        }
        ASSERT_EQ(data, "DATA " + std::to_string(current) + "\n")
            << "round " << round << (acknowledged ? ": acknowledged" : ": not acknowledged");
    }
    std::printf("%d commits acknowledged, %d cut by the deadline\n", committed, cut);
}

TEST(ServerLimits, VerboseLogNamesEachConnection) {
    ServerProcess server({"-v"});
    {
        auto client = logged_in(server);
        EXPECT_EQ(client->request("BYE"), "OK\n");
        EXPECT_TRUE(client->closed_by_peer());
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.process().errors_so_far().find("connection 1 closed: bye\n") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const ProcessResult result = server.stop();
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
    const std::string start = tablekit_test::start_line(result.err);
    EXPECT_EQ(start.rfind("table_server: started on 127.0.0.1:" + server.port() + " with ", 0), 0u)
        << start;
    EXPECT_NE(start.find(" workers; at most 10000 connections, 1024 MiB for tables; transactions "
                         "end after 5 s idle or 30 s holding a table\n"),
              std::string::npos)
        << start;
    EXPECT_NE(result.err.find("table_server: connection 1 opened from 127.0.0.1:"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("table_server: connection 1 closed: bye\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "table_server: listening on 127.0.0.1:" + server.port() + "\n");
}

}  // namespace
