// Runs one of the programs as a process against a ScriptedPeer and checks
// what it did, for the process tests of the programs.
//
// Arguments are given as on the command line, with the token PEER_PORT
// standing for the peer's port, e.g. {"127.0.0.1", PEER_PORT, "u1", "t1", "k1"}.
// The check compares standard output, standard error and the exit status byte
// for byte, and the lines the peer received with the script's expected lines:
// a program that sends anything more (a BYE after a failure, say) fails it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "process_runner.h"
#include "scripted_peer.h"

namespace tablekit_test {

inline const std::string PEER_PORT = "{peer port}";

struct ToolRun {
    ProcessResult process;
    PeerReport peer;
    std::vector<std::string> expected_wire;  // the script's expect lines
};

// Starts the peer with the script, runs program_path(program) with the
// arguments, waits for it (bounded by the options' time limit), then finishes
// the peer.
ToolRun run_against_peer(const std::string &program, const std::vector<std::string> &arguments,
                         PeerScript script, const ProcessOptions &options = {});

// One case of a program's table of process tests.
struct ToolCase {
    std::string name;                    // a test name: letters, digits, underscores
    std::vector<std::string> arguments;  // after the program name, with PEER_PORT
    PeerScript script;
    std::string out;
    std::string err;
    int status;
    bool connects = true;  // false: the program must not even connect
};

// Prints the case's name in gtest messages.
void PrintTo(const ToolCase &tool_case, std::ostream *os);

// Names the instances of a parameterised test after their cases.
struct ToolCaseName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo &info) const {
        return info.param.name;
    }
};

// Runs the case against a peer and checks it as expect_run does, and that
// the program connected exactly when the case says it does.
void expect_case(const std::string &program, const ToolCase &tool_case);

// The line that the connection routine writes when host:port does not
// resolve; its text is the platform's, so it is computed the same way here.
std::string resolver_failure_line(const std::string &host, const std::string &port);
// The line that the connection routine writes for a port text that is not a
// number from 1 to 65535, which it refuses before resolving anything.
std::string port_refusal_line(const std::string &host, const std::string &port);

// The usage texts of the three programs, as each writes it on standard error.
inline const std::string FETCH_USAGE =
    "Usage: ./fetch_datum <hostname> <port> <username> <table> <key>\n";
inline const std::string STORE_USAGE =
    "Usage: ./store_datum <hostname> <port> <username> <table> <key> <value>\n";
inline const std::string BUMP_USAGE =
    "Usage: ./bump_datum [-t] <hostname> <port> <username> <table> <key>\n"
    "Options:\n"
    "  -t      execute the increment as a transaction\n";

// The tool tests all log in as u1 and work on the key k1 of the table t1.
// The operands of fetch_datum and bump_datum for that cell on the peer, and
// the script openings that the tests share.
inline const std::vector<std::string> CELL_ARGS{"127.0.0.1", PEER_PORT, "u1", "t1", "k1"};
// LOGIN u1 answered with OK.
PeerScript logged_in();
// From `start` (by default logged_in()), GET t1 k1 answered with OK, then the
// TOP request, which the next step of the script answers.
PeerScript at_top(PeerScript start = logged_in());

// Non-fatal gtest checks of a run: it exited in time with `status`, wrote
// exactly `out` and `err`, and the peer received exactly the expected wire
// lines with no script failure. Wrap calls in SCOPED_TRACE to name the case.
void expect_run(const ToolRun &run, const std::string &out, const std::string &err, int status);

}  // namespace tablekit_test
