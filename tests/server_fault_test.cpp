// table_server under faults, as a real process on loopback: clients that vanish at any point of
// a request or a transaction, a client that trickles its line, floods of over-long and garbage
// lines, and a soak of the three programs racing on one cell. After each the server must still
// serve, hold no lock it should have released, have lost no committed change, and keep its
// memory bounded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "process_runner.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::LineClient;
using tablekit_test::resident_kib;
using tablekit_test::ServerProcess;

const std::string TABLES[] = {"t0", "t1", "t2", "t3"};
constexpr int START_VALUE = 100;

// Runs body(i) for i in [0, count) on `threads` threads, each taking the next i in turn.
// Returns what the bodies threw (a lost connection, say), one text per failed i.
std::vector<std::string> run_parallel(int count, int threads,
                                      const std::function<void(int)> &body) {
    std::atomic<int> next{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                try {
                    body(i);
                } catch (const std::exception &e) {
                    std::lock_guard<std::mutex> lock(failures_mutex);
                    failures.push_back(std::to_string(i) + ": " + e.what());
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    return failures;
}

// Sends the request and throws std::runtime_error unless it is answered OK. A throw, unlike an
// ASSERT in a helper, stops the caller too: the test, or run_parallel's body, which reports it.
void require_ok(LineClient &client, const std::string &request) {
    const std::string reply = client.request(request);
    if (reply != "OK\n") {
        throw std::runtime_error(request + " answered " + reply);
    }
}

void log_in(LineClient &client) { require_ok(client, "LOGIN u1"); }

// Stores START_VALUE in the cell cnt of every table.
void set_up_counters(const std::string &port) {
    LineClient client(port);
    log_in(client);
    for (const std::string &table : TABLES) {
        require_ok(client, "PUSH " + std::to_string(START_VALUE));
        require_ok(client, "SET " + table + " cnt");
    }
}

// Reads every counter inside one transaction. A table that a vanished client left owned makes
// its GET wait for ever, which shows as a reply that never comes (LineClient throws); the server
// releases a dropped client's tables once it has read the end of its stream.
std::vector<long> read_counters_transactionally(const std::string &port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        LineClient client(port);
        if (client.request("LOGIN u1") != "OK\n" || client.request("BEGIN") != "OK\n") {
            break;
        }
        std::vector<long> values;
        for (const std::string &table : TABLES) {
            if (client.request("GET " + table + " cnt") != "OK\n") {
                break;
            }
            const std::string data = client.request("TOP");
            if (data.rfind("DATA ", 0) != 0) {
                break;
            }
            values.push_back(std::stol(data.substr(5)));
        }
        if (values.size() == std::size(TABLES) && client.request("COMMIT") == "OK\n") {
            return values;
        }
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

// One client's way of ending, chosen at random; only `complete` counts an increment.
enum class Fault {
    connect_and_close,
    half_login_line,
    close_right_after_begin,
    close_before_begin_reply,
    close_holding_lock,
    close_with_tentative_change,
    half_line_before_commit,
    half_line_outside_transaction,
    complete,
};
constexpr int FAULT_KINDS = 9;

// Runs one client with the given fault against table `table`. Returns true when it committed an
// increment. A busy table makes the client wait; nothing may refuse it.
bool run_client(const std::string &port, Fault fault, const std::string &table) {
    LineClient client(port);
    if (fault == Fault::connect_and_close) {
        return false;
    }
    if (fault == Fault::half_login_line) {
        client.send("LOGIN u");
        return false;
    }
    if (client.request("LOGIN u1") != "OK\n") {
        throw std::runtime_error("LOGIN refused");
    }
    if (fault == Fault::half_line_outside_transaction) {
        client.send("GET " + table + " cn");
        return false;
    }
    if (fault == Fault::close_before_begin_reply) {
        client.send("BEGIN\n");
        return false;
    }
    if (client.request("BEGIN") != "OK\n") {
        throw std::runtime_error("BEGIN refused");
    }
    if (fault == Fault::close_right_after_begin) {
        return false;
    }
    if (client.request("GET " + table + " cnt") != "OK\n") {
        throw std::runtime_error("GET refused");
    }
    if (fault == Fault::close_holding_lock) {
        return false;
    }
    const std::string data = client.request("TOP");
    const long value = std::stol(data.substr(5));
    if (client.request("PUSH " + std::to_string(value + 1)) != "OK\n" ||
        client.request("SET " + table + " cnt") != "OK\n") {
        throw std::runtime_error("increment refused inside a held table");
    }
    if (fault == Fault::close_with_tentative_change) {
        return false;
    }
    if (fault == Fault::half_line_before_commit) {
        client.send("COMM");
        return false;
    }
    if (client.request("COMMIT") != "OK\n") {
        throw std::runtime_error("COMMIT refused");
    }
    return client.request("BYE") == "OK\n";
}

TEST(ServerFaults, ClientsVanishingAnywhereLeaveEveryTableConsistentAndLockable) {
    ServerProcess server;
    set_up_counters(server.port());
    constexpr int CLIENTS = 200;
    std::atomic<int> committed[std::size(TABLES)] = {};
    std::atomic<int> fault_counts[FAULT_KINDS] = {};

    const auto failures = run_parallel(CLIENTS, 16, [&](int i) {
        std::mt19937 random(static_cast<unsigned>(i));
        const Fault fault = static_cast<Fault>(random() % FAULT_KINDS);
        const std::size_t table = random() % std::size(TABLES);
        if (run_client(server.port(), fault, TABLES[table])) {
            ++committed[table];
        }
        ++fault_counts[static_cast<int>(fault)];
    });
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    for (int kind = 0; kind < FAULT_KINDS; ++kind) {
        EXPECT_GT(fault_counts[kind].load(), 0) << "fault kind " << kind << " never ran";
    }

    const std::vector<long> values = read_counters_transactionally(server.port());
    ASSERT_EQ(values.size(), std::size(TABLES)) << "a table stayed locked or unreadable";
    int total = 0;
    for (std::size_t t = 0; t < std::size(TABLES); ++t) {
        EXPECT_EQ(values[t], START_VALUE + committed[t]) << "table " << TABLES[t];
        total += committed[t];
    }
    EXPECT_GT(total, 0) << "no client completed an increment";
    const int completing = fault_counts[static_cast<int>(Fault::complete)];
    std::printf("%d clients: %d vanished at one of %d points; %d completed and committed\n",
                CLIENTS, CLIENTS - completing, FAULT_KINDS - 1, total);
    EXPECT_EQ(total, completing);

    const auto result = server.stop();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
}

TEST(ServerFaults, ClientTricklingOneBytePerTenMillisecondsDoesNotSlowOthers) {
    ServerProcess server;
    const std::string slow_line = "PUSH " + std::string(400, 'v') + "\n";  // about 4 s of bytes
    std::atomic<bool> slow_done{false};
    std::string slow_reply;
    std::thread slow([&] {
        const auto failures = run_parallel(1, 1, [&](int) {
            LineClient client(server.port());
            log_in(client);
            for (char byte : slow_line) {
                client.send(std::string(1, byte));
                std::this_thread::sleep_for(10ms);
            }
            slow_done = true;
            slow_reply = client.read_line();
        });
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    });

    std::this_thread::sleep_for(100ms);  // the slow line is under way
    constexpr int FAST_CLIENTS = 4;
    constexpr int ROUND_TRIPS = 200;
    std::atomic<int> finished_before_slow{0};
    const auto failures = run_parallel(FAST_CLIENTS, FAST_CLIENTS, [&](int) {
        LineClient client(server.port());
        log_in(client);
        for (int i = 0; i < ROUND_TRIPS / 2; ++i) {
            ASSERT_EQ(client.request("PUSH " + std::to_string(i)), "OK\n");
            ASSERT_EQ(client.request("POP"), "OK\n");
        }
        if (!slow_done) {
            ++finished_before_slow;
        }
    });
    slow.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(finished_before_slow.load(), FAST_CLIENTS)
        << "the fast clients waited for the trickling one";
    EXPECT_EQ(slow_reply, "OK\n") << "the trickled line was not taken whole";
}

// Whether the server may close a connection before the client has sent all its bytes.
enum class Cut {
    never,    // few bytes, all read before the reply: ERROR, then the end of the stream
    allowed,  // more than the server reads before it answers and closes: the close resets the
              // connection and may fail the send, but the ERROR line has been sent before it
};

// Sends bytes that the server must answer with one ERROR line and a close; true when it did.
bool answered_with_error(LineClient &client, const std::string &bytes, Cut cut) {
    try {
        client.send(bytes);
    } catch (const std::runtime_error &) {
        if (cut == Cut::never) {
            return false;
        }
    }
    try {
        return client.read_line().rfind("ERROR ", 0) == 0 &&
               (cut == Cut::allowed || client.closed_by_peer());
    } catch (const std::runtime_error &) {
        return false;  // the stream ended without the reply
    }
}

TEST(ServerFaults, FloodOfOverlongAndGarbageLinesIsAnsweredWithBoundedMemory) {
    ServerProcess server;
    const pid_t pid = server.process().pid();
    {
        LineClient warm_up(server.port());
        log_in(warm_up);
    }
    const long baseline = resident_kib(pid);
    std::atomic<long> peak{baseline};
    std::atomic<bool> flooding{true};
    std::thread sampler([&] {
        while (flooding) {
            const long now = resident_kib(pid);
            if (now > peak) {
                peak = now;
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    // Lines without an end: 1 MiB each, many connections at once.
    const std::string endless(1 << 20, 'x');
    std::atomic<int> unanswered{0};
    std::vector<std::string> failures = run_parallel(64, 16, [&](int) {
        LineClient client(server.port());
        if (!answered_with_error(client, endless, Cut::allowed)) {
            ++unanswered;
        }
    });
    // Garbage lines: random bytes, some over-long, each on a connection of its own.
    const auto garbage_failures = run_parallel(400, 16, [&](int i) {
        std::mt19937 random(static_cast<unsigned>(i));
        std::string garbage(1 + random() % 3000, '\0');
        for (char &c : garbage) {
            c = static_cast<char>(random() % 256);
            if (c == '\n') {
                c = '\x01';
            }
        }
        garbage[0] = '\x02';  // no keyword starts this way, whatever follows
        LineClient client(server.port());
        if (!answered_with_error(client, garbage + "\n", Cut::never)) {
            ++unanswered;
        }
    });
    // Lines that are refused but keep the connection: values past the stack's depth limit.
    const std::string big_push = "PUSH " + std::string(1000, 'v');
    const auto push_failures = run_parallel(16, 16, [&](int) {
        LineClient client(server.port());
        log_in(client);
        for (int batch = 0; batch < 40; ++batch) {
            std::string lines;
            for (int i = 0; i < 50; ++i) {
                lines += big_push + "\n";
            }
            client.send(lines);
            for (int i = 0; i < 50; ++i) {
                const std::string reply = client.read_line();
                if (reply != "OK\n" && reply.rfind("FAILED ", 0) != 0) {
                    ++unanswered;
                }
            }
        }
    });
    flooding = false;
    sampler.join();
    failures.insert(failures.end(), garbage_failures.begin(), garbage_failures.end());
    failures.insert(failures.end(), push_failures.begin(), push_failures.end());
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(unanswered.load(), 0);

    const long after = resident_kib(pid);
    std::printf(
        "table_server VmRSS: %ld KiB before the flood, %ld KiB at its peak, %ld KiB "
        "after it\n",
        baseline, peak.load(), after);
    // 64 MiB of endless lines were offered, 0.6 MiB of garbage and 32 MiB of pushes sent; what
    // the server keeps is bounded by its live connections, not by what they send. The sanitizers
    // keep freed memory in quarantine, so their bound is wider.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long BOUND_KIB = 512 * 1024;
#else
    constexpr long BOUND_KIB = 64 * 1024;
#endif
    EXPECT_LT(peak - baseline, BOUND_KIB);
    EXPECT_LT(after - baseline, BOUND_KIB);

    LineClient client(server.port());
    log_in(client);
    EXPECT_EQ(client.request("PUSH 1"), "OK\n") << "the server stopped serving after the flood";
    const auto result = server.stop();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
}

// Transactions that each take two tables, in either order, wait for one another and now and
// then close a cycle; the one refused as a deadlock retries. Every increment lands exactly once.
// First, two of them close a cycle for certain: each holds one table and asks for the other's;
// whichever asks last is refused, and the other goes on.
TEST(ServerFaults, TwoTableTransactionsInRandomOrderResolveDeadlocksAndLoseNothing) {
    ServerProcess server;
    set_up_counters(server.port());
    constexpr int CLIENTS = 16;
    constexpr int TRANSACTIONS = 50;
    std::atomic<int> deadlocks{0};
    std::atomic<int> touched[std::size(TABLES)] = {};
    // The rest of an increment once the GET of its table was answered OK.
    const auto add_one = [](LineClient &client, const std::string &table) {
        for (const char *request : {"PUSH 1", "ADD"}) {
            if (client.request(request) != "OK\n") {
                throw std::runtime_error(std::string(request) + " refused");
            }
        }
        return client.request("SET " + table + " cnt");
    };
    const auto increment = [&](LineClient &client, const std::string &table) {
        const std::string reply = client.request("GET " + table + " cnt");
        return reply == "OK\n" ? add_one(client, table) : reply;
    };

    {
        LineClient first(server.port());
        LineClient second(server.port());
        LineClient *const clients[] = {&first, &second};
        for (std::size_t c = 0; c < 2; ++c) {
            log_in(*clients[c]);
            ASSERT_EQ(clients[c]->request("BEGIN"), "OK\n");
            ASSERT_EQ(increment(*clients[c], TABLES[c]), "OK\n");
        }
        first.send("GET " + TABLES[1] + " cnt\n");
        second.send("GET " + TABLES[0] + " cnt\n");
        const std::string replies[] = {first.read_line(), second.read_line()};
        const std::string refusal = "FAILED \"deadlock on table t?; transaction rolled back\"\n";
        const bool first_refused = replies[0] != "OK\n";
        for (std::size_t c = 0; c < 2; ++c) {
            const bool refused = (c == 0) == first_refused;
            std::string expected = refused ? refusal : "OK\n";
            if (refused) {
                expected[expected.find('?')] = TABLES[1 - c].back();
            }
            EXPECT_EQ(replies[c], expected) << "client " << c;
        }
        ++deadlocks;
        LineClient &winner = first_refused ? second : first;
        const std::string &other_table = TABLES[first_refused ? 0 : 1];
        ASSERT_EQ(add_one(winner, other_table), "OK\n");
        ASSERT_EQ(winner.request("COMMIT"), "OK\n");
        ++touched[0];
        ++touched[1];
    }
    const auto failures = run_parallel(CLIENTS, CLIENTS, [&](int i) {
        std::mt19937 random(static_cast<unsigned>(i));
        LineClient client(server.port());
        log_in(client);
        for (int done = 0; done < TRANSACTIONS;) {
            const std::size_t first = random() % std::size(TABLES);
            const std::size_t second =
                (first + 1 + random() % (std::size(TABLES) - 1)) % std::size(TABLES);
            if (client.request("BEGIN") != "OK\n" || increment(client, TABLES[first]) != "OK\n") {
                throw std::runtime_error("the first table of a transaction was refused");
            }
            const std::string reply = increment(client, TABLES[second]);
            if (reply.find("deadlock") != std::string::npos) {
                ++deadlocks;  // rolled back; the stack is empty again
                continue;
            }
            if (reply != "OK\n" || client.request("COMMIT") != "OK\n") {
                throw std::runtime_error("transaction refused: " + reply);
            }
            ++touched[first];
            ++touched[second];
            ++done;
        }
    });
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    const std::vector<long> values = read_counters_transactionally(server.port());
    ASSERT_EQ(values.size(), std::size(TABLES));
    for (std::size_t t = 0; t < std::size(TABLES); ++t) {
        EXPECT_EQ(values[t], START_VALUE + touched[t]) << "table " << TABLES[t];
    }
    std::printf("%d transactions committed, %d refused as deadlocks and retried\n",
                CLIENTS * TRANSACTIONS + 1, deadlocks.load());
    const auto result = server.stop();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
}

TEST(ServerFaults, SoakOfTheProgramsLosesNoIncrement) {
    ServerProcess server;
    set_up_counters(server.port());
    const std::string port = server.port();
    const auto program = [&](const std::string &name, std::vector<std::string> arguments) {
        std::vector<std::string> argv{tablekit_test::program_path(name), "127.0.0.1", port, "u1"};
        if (name == "bump_datum") {
            argv.insert(argv.begin() + 1, "-t");
        }
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        tablekit_test::ProcessOptions options;
        options.time_limit = 30s;
        return tablekit_test::run_process(argv, options);
    };

    constexpr int RUNS = 800;
    std::atomic<int> bumps{0};
    const auto failures = run_parallel(RUNS, 8, [&](int i) {
        const auto fail = [](const std::string &what) { throw std::runtime_error(what); };
        switch (i % 4) {
            case 0:
            case 1: {
                const auto result = program("bump_datum", {"t0", "cnt"});
                if (result.exited && result.exit_status == 0 && result.err.empty()) {
                    ++bumps;
                } else {
                    fail("bump_datum: " + result.err);
                }
                break;
            }
            case 2: {
                const auto result = program("store_datum", {"t0", "other", std::to_string(i)});
                if (!result.exited || result.exit_status != 0 || !result.err.empty()) {
                    fail("store_datum: " + result.err);
                }
                break;
            }
            default: {
                const auto result = program("fetch_datum", {"t0", "cnt"});
                const long value = std::strtol(result.out.c_str(), nullptr, 10);
                if (!result.exited || result.exit_status != 0 || value < START_VALUE) {
                    fail("fetch_datum: " + result.out + result.err);
                }
                break;
            }
        }
    });
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(bumps.load(), RUNS / 2);

    const auto final_value = program("fetch_datum", {"t0", "cnt"});
    EXPECT_EQ(final_value.out, std::to_string(START_VALUE + bumps) + "\n") << final_value.err;
    const auto result = server.stop();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
}

}  // namespace
