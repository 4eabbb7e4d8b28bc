// The three programs as processes against a real table_server on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process_runner.h"
#include "server_fixture.h"
#include "signal_interrupter.h"
#include "tcp_progress.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::ChildProcess;
using tablekit_test::ProcessResult;
using tablekit_test::program_path;
using tablekit_test::ServerProcess;

// program host port user, then the operands.
std::vector<std::string> command(const std::string &program, const ServerProcess &server,
                                 const std::vector<std::string> &operands) {
    std::vector<std::string> argv{program_path(program)};
    // The empty check has to come first, because front() on an empty vector is undefined. Only the
    // first operand is looked at, so a "-t" further along would be passed on as a plain operand.
    bool option = !operands.empty() && operands.front() == "-t";
    if (option) {
        argv.push_back("-t");
    }
    argv.insert(argv.end(), {"127.0.0.1", server.port(), "u1"});
    argv.insert(argv.end(), operands.begin() + (option ? 1 : 0), operands.end());
    return argv;
}

ProcessResult run(const std::string &program, const ServerProcess &server,
                  const std::vector<std::string> &operands) {
    return tablekit_test::run_process(command(program, server, operands));
}

// Any text on standard error fails the check, even with exit status 0. The checks are EXPECTs, so
// one mismatch does not hide the others.
void expect_success(const ProcessResult &result, const std::string &out) {
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
}

// Returns the output with its trailing newline, so callers compare with "42\n" rather than "42".
std::string fetch(const ServerProcess &server, const std::string &key = "k1") {
    ProcessResult result = run("fetch_datum", server, {"t1", key});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return result.out;
}

TEST(EndToEnd, StoreThenFetch) {
    ServerProcess server;
    expect_success(run("store_datum", server, {"t1", "k1", "hello"}), "");
    expect_success(run("fetch_datum", server, {"t1", "k1"}), "hello\n");
    expect_success(run("store_datum", server, {"t1", "k1", "again"}), "");
    EXPECT_EQ(fetch(server), "again\n");
}

// The server would read a leading double quote as the start of quoted text
// and store abc; the program refuses the value before sending it.
TEST(EndToEnd, ValueBeginningWithQuoteIsRefusedAndTheCellKept) {
    ServerProcess server;
    expect_success(run("store_datum", server, {"t1", "k1", "before"}), "");
    // A closed quote, an unclosed one and an empty quoted text: the refusal depends on the first
    // character alone.
    for (const std::string value : {"\"abc\"", "\"abc", "\"\""}) {
        SCOPED_TRACE(value);
        ProcessResult result = run("store_datum", server, {"t1", "k1", value});
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, "Error: Argument should not begin with '\"'\n");
        EXPECT_EQ(fetch(server), "before\n");
    }
    // Quotes after the first character are allowed and come back unchanged.
    expect_success(run("store_datum", server, {"t1", "k1", "a\"b\""}), "");
    EXPECT_EQ(fetch(server), "a\"b\"\n");
}

TEST(EndToEnd, ServerRefusalsReachTheUser) {
    ServerProcess server;
    expect_success(run("store_datum", server, {"t1", "k1", "abc"}), "");
    struct Case {
        std::string program;
        std::vector<std::string> operands;
        std::string err;
    };
    // The bump of k1 fails because the stored abc is not a number. The two k9 cases show that
    // reading and bumping a missing key give the same message.
    const Case cases[] = {
        {"fetch_datum", {"t9", "k1"}, "Error: no such table t9\n"},
        {"fetch_datum", {"t1", "k9"}, "Error: Key k9 does not exist\n"},
        {"bump_datum", {"-t", "t1", "k9"}, "Error: Key k9 does not exist\n"},
        {"bump_datum", {"t1", "k1"}, "Error: stol\n"},
        {"store_datum", {"t1", "k", "v"}, "Error: Invalid arguments (number and/or format)\n"},
    };
    for (const Case &c : cases) {
        ProcessResult result = run(c.program, server, c.operands);
        EXPECT_EQ(result.exit_status, 1) << c.program << " " << c.err;
        EXPECT_EQ(result.out, "") << c.program << " " << c.err;
        EXPECT_EQ(result.err, c.err) << c.program;
    }
    // The failed bump must have left the old value in place.
    EXPECT_EQ(fetch(server), "abc\n");
}

TEST(EndToEnd, BumpAddsOneWithAndWithoutTransaction) {
    for (bool transaction : {false, true}) {
        ServerProcess server;
        expect_success(run("store_datum", server, {"t1", "k1", "41"}), "");
        std::vector<std::string> operands{"t1", "k1"};
        if (transaction) {
            // command() recognises the option only as the first operand, hence the insertion at
            // the front.
            operands.insert(operands.begin(), "-t");
        }
        expect_success(run("bump_datum", server, operands), "");
        EXPECT_EQ(fetch(server), "42\n") << (transaction ? "with -t" : "without -t");
    }
}

// Transactions on one cell wait for one another instead of failing, so every
// run succeeds and the count is exact.
TEST(EndToEnd, HundredParallelTransactionalBumpsAllSucceed) {
    constexpr int RUNS = 100;
    constexpr long START = 1000;
    ServerProcess server;
    expect_success(run("store_datum", server, {"t1", "k1", std::to_string(START)}), "");

    // All the processes are started before the first is waited for, so that their transactions
    // overlap. Waiting inside the starting loop would run them one by one.
    std::vector<std::unique_ptr<ChildProcess>> bumps;
    for (int i = 0; i < RUNS; ++i) {
        bumps.push_back(
            std::make_unique<ChildProcess>(command("bump_datum", server, {"-t", "t1", "k1"})));
    }
    for (auto &bump : bumps) {
        ProcessResult result = bump->wait();
        // Ends the test at the first hang instead of sitting through a timeout for each remaining
        // process.
        ASSERT_FALSE(result.timed_out) << "a bump_datum hung";
        expect_success(result, "");
    }
    // 1000 + 100 gives 1100; two bumps that read the same value would leave the count short.
    EXPECT_EQ(fetch(server), std::to_string(START + RUNS) + "\n");
}

// A client process that dies while its transaction holds t1 with a change;
// the bump waiting for t1 goes on once the server sees it gone.
TEST(EndToEnd, KilledClientsTransactionIsRolledBack) {
    if (access("/bin/bash", X_OK) != 0) {
        GTEST_SKIP() << "needs /bin/bash for its /dev/tcp client";
    }
    ServerProcess server;
    expect_success(run("store_datum", server, {"t1", "k1", "41"}), "");
    // Five requests go out and five OK replies are read, so "ready" means the SET of 999 was
    // answered, and no commit follows. The exec makes sleep replace the shell: a separate sleep
    // child would inherit descriptor 3 and keep the connection open after the shell was killed.
    const std::string script =
        "exec 3<>/dev/tcp/127.0.0.1/" + server.port() +
        " && printf 'LOGIN u1\\nBEGIN\\nGET t1 k1\\nPUSH 999\\nSET t1 k1\\n' >&3"
        " && for i in 1 2 3 4 5; do read -r reply <&3 && [ \"$reply\" = OK ] || exit 1; done"
        " && echo ready && exec sleep 60";
    ChildProcess holder({"/bin/bash", "-c", script});
    ASSERT_TRUE(holder.wait_for_output("ready\n", 10s)) << holder.errors_so_far();

    ChildProcess waiting(command("bump_datum", server, {"-t", "t1", "k1"}));
    // Its LOGIN and BEGIN answered, its GET read, and handled once the
    // server idles: the GET waits for the holder.
    const std::string until_the_wait = "LOGIN u1\nBEGIN\nGET t1 k1\n";
    // The three requests are 9 + 6 + 10 = 25 bytes.
    ASSERT_TRUE(
        tablekit_test::wait_until_server_read(waiting.pid(), server.port(), until_the_wait.size()));
    ASSERT_TRUE(tablekit_test::wait_until_asleep(server.process().pid()));
    // Killing the holder any earlier could let the bump succeed without ever having waited.
    holder.send_signal(SIGKILL);
    // Shows that the holder was still alive until the kill and had not ended by itself.
    EXPECT_EQ(holder.wait().term_signal, SIGKILL);
    expect_success(waiting.wait(), "");
    // 41 + 1 is 42; a surviving 999 would have given 1000.
    EXPECT_EQ(fetch(server), "42\n");
}

}  // namespace
