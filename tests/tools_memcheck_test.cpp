// The three programs under valgrind memcheck against a scripted peer: a good run and every
// failure class each program can meet, each with zero memory errors and no leak of the
// program's own (definitely or indirectly lost blocks count as errors). The programs' output
// and exit status stay those of a run without valgrind, whose report goes to a file of its own.
//
// Valgrind cannot run sanitizer builds, so those skip this file; CI runs it in the default build.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "scripted_peer.h"
#include "temp_dir.h"
#include "tool_run.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::at_top;
using tablekit_test::BUMP_USAGE;
using tablekit_test::ChildProcess;
using tablekit_test::FETCH_USAGE;
using tablekit_test::logged_in;
using tablekit_test::PeerReport;
using tablekit_test::PeerScript;
using tablekit_test::ProcessOptions;
using tablekit_test::ProcessResult;
using tablekit_test::RefusingPort;
using tablekit_test::ScriptedPeer;
using tablekit_test::STORE_USAGE;

const char *const VALGRIND = "/usr/bin/valgrind";
// valgrind's own exit status when it found an error; no program exits with it.
constexpr int MEMCHECK_FAILED = 99;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Where the program is sent: host and port come after `head` on its command line, except for a
// usage error, which gets neither.
enum class Target { peer, refusing_port, unresolvable_host, none };

struct MemcheckCase {
    std::string name;
    std::string program;
    std::vector<std::string> head;      // before host and port (bump_datum's -t)
    std::vector<std::string> operands;  // after them
    Target target;
    // Built per run: `stop` and `resume` hold the child while the peer breaks the connection.
    PeerScript (*script)(const std::function<void()> &stop, const std::function<void()> &resume);
    std::string out;
    std::string err;  // the whole of standard error; for an unresolvable host only its last line
    int status;
};

void PrintTo(const MemcheckCase &memcheck_case, std::ostream *os) { *os << memcheck_case.name; }

using Hold = std::function<void()>;

PeerScript nothing(const Hold &, const Hold &) { return PeerScript(); }
PeerScript login_refused(const Hold &, const Hold &) {
    return PeerScript().exchange("LOGIN u1\n", "FAILED \"unknown user\"\n");
}
PeerScript login_unexpected(const Hold &, const Hold &) {
    return PeerScript().exchange("LOGIN u1\n", "DATA 5\n");
}
PeerScript login_invalid(const Hold &, const Hold &) {
    return PeerScript().exchange("LOGIN u1\n", "HELLO there\n");
}
PeerScript login_closed(const Hold &, const Hold &) {
    return PeerScript().expect("LOGIN u1\n").close();
}
// The program is stopped until the connection is reset, so its next request certainly meets a
// broken connection.
PeerScript reset_after_login(const Hold &stop, const Hold &resume) {
    return PeerScript().expect("LOGIN u1\n").call(stop).send("OK\n").reset().call(resume);
}
PeerScript fetch_good(const Hold &, const Hold &) {
    return at_top().send("DATA 42\n").exchange("BYE\n", "OK\n");
}
PeerScript store_good(const Hold &, const Hold &) {
    return logged_in()
        .exchange("PUSH 42\n", "OK\n")
        .exchange("SET t1 k1\n", "OK\n")
        .exchange("BYE\n", "OK\n");
}
PeerScript bump_good(const Hold &, const Hold &) {
    return at_top(logged_in().exchange("BEGIN\n", "OK\n"))
        .send("DATA 41\n")
        .exchange("PUSH 42\n", "OK\n")
        .exchange("SET t1 k1\n", "OK\n")
        .exchange("COMMIT\n", "OK\n")
        .exchange("BYE\n", "OK\n");
}

// Every program meets every class: a good run and each failure.
std::vector<MemcheckCase> cases() {
    struct Program {
        std::string name;
        std::vector<std::string> head;
        std::vector<std::string> operands;
        PeerScript (*good)(const Hold &, const Hold &);
        std::string good_out;
        std::string usage;
    };
    const std::vector<Program> programs = {
        {"fetch_datum", {}, {"u1", "t1", "k1"}, fetch_good, "42\n", FETCH_USAGE},
        {"store_datum", {}, {"u1", "t1", "k1", "42"}, store_good, "", STORE_USAGE},
        {"bump_datum", {"-t"}, {"u1", "t1", "k1"}, bump_good, "", BUMP_USAGE},
    };
    std::vector<MemcheckCase> all;
    for (const Program &p : programs) {
        auto add = [&](const std::string &what, const std::vector<std::string> &operands,
                       Target target, PeerScript (*script)(const Hold &, const Hold &),
                       const std::string &out, const std::string &err, int status) {
            all.push_back(
                {p.name + "_" + what, p.name, p.head, operands, target, script, out, err, status});
        };
        // A LOGIN line one byte over the limit: refused after the connect, nothing sent.
        std::vector<std::string> too_long = p.operands;
        too_long[0] = std::string(1018, 'u');
        add("GoodRun", p.operands, Target::peer, p.good, p.good_out, "", 0);
        add("Refusal", p.operands, Target::peer, login_refused, "", "Error: unknown user\n", 1);
        add("UnexpectedResponse", p.operands, Target::peer, login_unexpected, "",
            "Error: Unexpected response\n", 1);
        add("InvalidResponse", p.operands, Target::peer, login_invalid, "",
            "Error: response was invalid\n", 1);
        add("ConnectionRefused", p.operands, Target::refusing_port, nothing, "",
            "Error: Could not connect to server\n", 1);
        add("UnresolvableHost", p.operands, Target::unresolvable_host, nothing, "",
            "Error: Could not connect to server\n", 1);
        add("ReadFailure", p.operands, Target::peer, login_closed, "",
            "Error: failed to read response\n\n", 1);
        add("SendFailure", p.operands, Target::peer, reset_after_login, "",
            "Error: failed to send GET message\n\n", 1);
        add("LengthError", too_long, Target::peer, nothing, "",
            "Error: Encoded message exceeds maximum length\n", 1);
        all.push_back({p.name + "_UsageError",
                       p.name,
                       {},
                       {"one", "two"},
                       Target::none,
                       nothing,
                       "",
                       p.usage,
                       1});
    }
    return all;
}

class ToolsMemcheck : public ::testing::TestWithParam<MemcheckCase> {};

TEST_P(ToolsMemcheck, NoMemoryErrorsAndNoLeaks) {
    if (SANITIZED) {
        GTEST_SKIP() << "valgrind cannot run programs built with a sanitizer";
    }
    ASSERT_EQ(access(VALGRIND, X_OK), 0) << "valgrind is missing: scripts/setup-deps valgrind";
    const MemcheckCase &c = GetParam();

    const tablekit_test::TempDir log_dir;
    const std::string log_path = log_dir.file("memcheck.log");

    std::atomic<pid_t> child_pid{0};
    auto signal_child = [&child_pid](int signal_number) {
        return [&child_pid, signal_number] {
            for (int i = 0; i < 10000 && child_pid.load() == 0; ++i) {
                std::this_thread::sleep_for(1ms);
            }
            kill(child_pid.load(), signal_number);
        };
    };
    PeerScript script = c.script(signal_child(SIGSTOP), signal_child(SIGCONT));
    const std::vector<std::string> wire = script.expected_lines();
    ScriptedPeer peer(std::move(script), 30s);
    RefusingPort refusing;

    std::vector<std::string> argv = {VALGRIND,
                                     "--error-exitcode=" + std::to_string(MEMCHECK_FAILED),
                                     "--leak-check=full",
                                     "--show-leak-kinds=definite,indirect",
                                     "--errors-for-leak-kinds=definite,indirect",
                                     std::string("--log-file=") + log_path,
                                     tablekit_test::program_path(c.program)};
    argv.insert(argv.end(), c.head.begin(), c.head.end());
    if (c.target != Target::none) {
        argv.push_back(c.target == Target::unresolvable_host ? "no-such-host.invalid"
                                                             : "127.0.0.1");
        argv.push_back(c.target == Target::peer ? peer.port() : refusing.port());
    }
    argv.insert(argv.end(), c.operands.begin(), c.operands.end());

    ProcessOptions options;
    options.time_limit = 60s;
    ChildProcess child(argv, options);
    child_pid = child.pid();
    const ProcessResult result = child.wait();
    const PeerReport report = peer.finish();
    const std::string memcheck_log = tablekit_test::file_bytes(log_path);

    EXPECT_FALSE(result.timed_out);
    ASSERT_TRUE(result.exited) << "ended by signal " << result.term_signal;
    EXPECT_NE(result.exit_status, MEMCHECK_FAILED) << memcheck_log;
    EXPECT_NE(memcheck_log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << memcheck_log;
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, c.out);
    if (c.target == Target::unresolvable_host) {
        EXPECT_EQ(result.err.rfind("getaddrinfo failed (no-such-host.invalid:", 0), 0u)
            << result.err;
        ASSERT_GE(result.err.size(), c.err.size());
        EXPECT_EQ(result.err.substr(result.err.size() - c.err.size()), c.err);
    } else {
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(report.connected, c.target == Target::peer);
    EXPECT_EQ(report.received, wire);
    EXPECT_TRUE(report.failures.empty()) << ::testing::PrintToString(report.failures);
}

INSTANTIATE_TEST_SUITE_P(AllClasses, ToolsMemcheck, ::testing::ValuesIn(cases()),
                         tablekit_test::ToolCaseName());

}  // namespace
