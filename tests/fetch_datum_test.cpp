// fetch_datum as a process against a scripted peer: usage, the wire sequence
// of a good run, the value printed exactly, each refusal ending the sequence,
// the length limits, and a standard output that cannot be written.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using tablekit_test::at_top;
using tablekit_test::logged_in;
using tablekit_test::PEER_PORT;
using tablekit_test::PeerScript;
using tablekit_test::ToolCase;

const std::vector<std::string> &ARGS = tablekit_test::CELL_ARGS;
const std::string &USAGE = tablekit_test::FETCH_USAGE;

// The peer's side of a run that succeeds, from the reply to TOP onwards. data_reply is put on the
// wire as given, so it must bring its own newline; the login and the GET before it come from
// at_top().
PeerScript good_run(const std::string &data_reply) {
    return at_top().send(data_reply).exchange("BYE\n", "OK\n");
}

// Each row holds a name, the arguments, the peer's script, then the expected standard output,
// standard error and exit status. In the refusal rows the script stops at the refusing reply, so a
// client that went on with another message would leave the script. ByeError also fixes the order
// of output: the peer has already sent DATA 42, yet nothing may be printed, because the value
// counts only once BYE is answered with OK.
std::vector<ToolCase> cases() {
    // The limit is that of the whole GET line: 7 bytes of "GET t1 ", 1016 of key and the newline
    // make 1024, which is sent. One more k makes 1025, and that row's script ends after the login
    // because no GET may reach the peer.
    const std::string long_key(1016, 'k');  // with table "t1": 1018 bytes
    return {
        {"NoOperands", {}, PeerScript(), "", USAGE, 1, false},
        {"FourOperands", {"127.0.0.1", PEER_PORT, "u1", "t1"}, PeerScript(), "", USAGE, 1, false},
        {"SixOperands",
         {"127.0.0.1", PEER_PORT, "u1", "t1", "k1", "k2"},
         PeerScript(),
         "",
         USAGE,
         1,
         false},
        {"GoodRun", ARGS, good_run("DATA 42\n"), "42\n", "", 0},
        {"ValuePrintedAsDecoded", ARGS, good_run("DATA -0x\"q'\xc3\xa9\\\n"), "-0x\"q'\xc3\xa9\\\n",
         "", 0},
        {"QuotedDataValue", ARGS, good_run("DATA \"abc\"\n"), "abc\n", "", 0},
        // The value is data: control bytes that are no white space pass through unchanged.
        {"ValueKeepsControlBytes", ARGS,
         good_run("DATA a\x1b[2J\x7f\x01\x07"
                  "b\n"),
         "a\x1b[2J\x7f\x01\x07"
         "b\n",
         "", 0},
        {"GetFailed", ARGS, logged_in().exchange("GET t1 k1\n", "FAILED \"no such table\"\n"), "",
         "Error: no such table\n", 1},
        {"GetError", ARGS, logged_in().exchange("GET t1 k1\n", "ERROR \"no such key\"\n"), "",
         "Error: no such key\n", 1},
        {"GetAnsweredWithData", ARGS, logged_in().exchange("GET t1 k1\n", "DATA 1\n"), "",
         "Error: Unexpected response\n", 1},
        {"TopAnsweredWithOk", ARGS, at_top().send("OK\n"), "", "Error: Unexpected response\n", 1},
        {"TopFailed", ARGS, at_top().send("FAILED \"stack is empty\"\n"), "",
         "Error: stack is empty\n", 1},
        {"ByeError", ARGS, at_top().send("DATA 42\n").exchange("BYE\n", "ERROR \"bye refused\"\n"),
         "", "Error: bye refused\n", 1},
        {"ByeAnsweredWithData", ARGS, at_top().send("DATA 42\n").exchange("BYE\n", "DATA 42\n"), "",
         "Error: Unexpected response\n", 1},
        {"TableAndKeyOf1018Bytes",
         {"127.0.0.1", PEER_PORT, "u1", "t1", long_key},
         logged_in()
             .exchange("GET t1 " + long_key + "\n", "OK\n")
             .exchange("TOP\n", "DATA 5\n")
             .exchange("BYE\n", "OK\n"),
         "5\n",
         "",
         0},
        {"TableAndKeyOf1019Bytes",
         {"127.0.0.1", PEER_PORT, "u1", "t1", long_key + "k"},
         logged_in(),
         "",
         "Error: Encoded message exceeds maximum length\n",
         1},
        {"KeyWithNewline",
         {"127.0.0.1", PEER_PORT, "u1", "t1", "k1\nBYE"},
         logged_in(),
         "",
         "Error: Argument should not contain a newline\n",
         1},
    };
}

class FetchDatum : public ::testing::TestWithParam<ToolCase> {};

TEST_P(FetchDatum, RunsAsScripted) { tablekit_test::expect_case("fetch_datum", GetParam()); }

// ToolCaseName turns each row into the test's suffix, so row names must be distinct and free of
// spaces and punctuation, as gtest demands of parameter names.
INSTANTIATE_TEST_SUITE_P(Cases, FetchDatum, ::testing::ValuesIn(cases()),
                         tablekit_test::ToolCaseName());

TEST(FetchDatumOutput, UnwritableStandardOutputFailsTheRun) {
    tablekit_test::ProcessOptions to_full_device;
    // On Linux each write to /dev/full fails with "no space left on device", while opening it
    // succeeds.
    to_full_device.stdout_path = "/dev/full";
    // The peer plays a complete good run, BYE included, so the output is the only thing that can
    // turn the exit status to 1.
    PeerScript script = good_run("DATA 42\n");
    auto run = tablekit_test::run_against_peer("fetch_datum", ARGS, script, to_full_device);
    tablekit_test::expect_run(run, "", "Error: failed to write to standard output\n", 1);
}

}  // namespace
