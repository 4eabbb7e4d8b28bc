/*
 * Runs a program against a scripted peer and turns the outcome into gtest checks. expect_case()
 * passes a case to run_against_peer(), which gathers the process result, the peer's report and the
 * expected wire lines into one ToolRun, and expect_run() compares that with the case. The two
 * functions for expected resolver messages share one formatter, so they differ only in where the
 * error code comes from.
 */
#include "tool_run.h"

#include <gtest/gtest.h>
#include <netdb.h>

namespace tablekit_test {

ToolRun run_against_peer(const std::string &program, const std::vector<std::string> &arguments,
                         PeerScript script, const ProcessOptions &options) {
    ToolRun run;
    // Taken before the script is moved into the peer on the next line.
    run.expected_wire = script.expected_lines();
    ScriptedPeer peer(std::move(script));
    std::vector<std::string> argv{program_path(program)};
    for (const std::string &argument : arguments) {
        argv.push_back(argument == PEER_PORT ? peer.port() : argument);
    }
    run.process = run_process(argv, options);
    // Comes after run_process() has returned, so the report covers the whole run.
    run.peer = peer.finish();
    return run;
}

void expect_run(const ToolRun &run, const std::string &out, const std::string &err, int status) {
    EXPECT_FALSE(run.process.timed_out) << "the program did not end within its time limit";
    EXPECT_TRUE(run.process.exited) << "ended by signal " << run.process.term_signal;
    EXPECT_EQ(run.process.exit_status, status);
    EXPECT_EQ(run.process.out, out);
    EXPECT_EQ(run.process.err, err);
    EXPECT_EQ(run.peer.received, run.expected_wire);
    EXPECT_TRUE(run.peer.failures.empty()) << ::testing::PrintToString(run.peer.failures);
}

namespace {

// The connection routine's line for a resolution failure with this code.
std::string getaddrinfo_line(const std::string &host, const std::string &port, int code) {
    return "getaddrinfo failed (" + host + ":" + port + "): " + gai_strerror(code) + "\n";
}

}  // namespace

std::string resolver_failure_line(const std::string &host, const std::string &port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    int code = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (code == 0) {
        freeaddrinfo(found);
        // Deliberately unlike a failure line: where the host does resolve, a comparison with the
        // program's output shows why it differs.
        return "(" + host + ":" + port + " resolves)\n";
    }
    return getaddrinfo_line(host, port, code);
}

PeerScript logged_in() { return PeerScript().exchange("LOGIN u1\n", "OK\n"); }

PeerScript at_top(PeerScript start) {
    return start.exchange("GET t1 k1\n", "OK\n").expect("TOP\n");
}

// The code is fixed, not looked up, because the refusal happens without asking the resolver.
std::string port_refusal_line(const std::string &host, const std::string &port) {
    return getaddrinfo_line(host, port, EAI_SERVICE);
}

void PrintTo(const ToolCase &tool_case, std::ostream *os) { *os << tool_case.name; }

void expect_case(const std::string &program, const ToolCase &tool_case) {
    // The script parameter is taken by value, so the constant case keeps its own script.
    ToolRun run = run_against_peer(program, tool_case.arguments, tool_case.script);
    expect_run(run, tool_case.out, tool_case.err, tool_case.status);
    EXPECT_EQ(run.peer.connected, tool_case.connects);
}

}  // namespace tablekit_test
