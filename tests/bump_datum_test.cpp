// bump_datum as a process against a scripted peer: usage and the -t option,
// the wire sequences with and without a transaction, each refusal ending the
// sequence (no COMMIT, no BYE, no POP), and the conversion of the stored value.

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

// ARGS runs the tool without a transaction and ARGS_T below runs it with one. A case must pair
// ARGS with a script that has no BEGIN or COMMIT, and ARGS_T with one built on begun().
const std::vector<std::string> &ARGS = tablekit_test::CELL_ARGS;
// The table and key here must stay t1 and k1, because the scripts spell them out in "GET t1 k1"
// and "SET t1 k1". The option counts only in first place, as OptionAfterTheOperands shows.
const std::vector<std::string> ARGS_T{"-t", "127.0.0.1", PEER_PORT, "u1", "t1", "k1"};
const std::string &USAGE = tablekit_test::BUMP_USAGE;

// Stops right after BEGIN is accepted, so a case can go on with its own GET reply or hand the
// script to at_top() to get past it.
PeerScript begun() { return logged_in().exchange("BEGIN\n", "OK\n"); }

// 41 read back as 42 inside a transaction, up to the reply to SET.
PeerScript set_in_transaction() {
    // at_top() leaves a request unanswered, so the next step is a bare send() of the value and not
    // an exchange(). The caller appends what COMMIT does.
    return at_top(begun())
        .send("DATA 41\n")
        .exchange("PUSH 42\n", "OK\n")
        .exchange("SET t1 k1\n", "OK\n");
}

// A refused or malformed reply is the last step of its script, which is how a case says that
// nothing may follow it. FAILED and ERROR count alike: the quoted text comes out after "Error: "
// and the status is 1. A well-formed reply of the wrong kind, such as DATA to BEGIN, gives
// "Unexpected response" instead. The cases that pass a final false are those with an empty script.
std::vector<ToolCase> sequence_cases() {
    return {
        {"NoArguments", {}, PeerScript(), "", USAGE, 1, false},
        {"FourOperands", {"127.0.0.1", PEER_PORT, "u1", "t1"}, PeerScript(), "", USAGE, 1, false},
        {"SixArgumentsStartingWithX",
         {"-x", "127.0.0.1", PEER_PORT, "u1", "t1", "k1"},
         PeerScript(),
         "",
         USAGE,
         1,
         false},
        {"SixArgumentsStartingWithDoubleDashT",
         {"--t", "127.0.0.1", PEER_PORT, "u1", "t1", "k1"},
         PeerScript(),
         "",
         USAGE,
         1,
         false},
        {"OptionAfterTheOperands",
         {"127.0.0.1", PEER_PORT, "u1", "t1", "k1", "-t"},
         PeerScript(),
         "",
         USAGE,
         1,
         false},
        {"OptionWithSixOperands",
         {"-t", "127.0.0.1", PEER_PORT, "u1", "t1", "k1", "k2"},
         PeerScript(),
         "",
         USAGE,
         1,
         false},
        // With four operands "-t" is the host name and the port is "127.0.0.1".
        {"OptionWithFourOperandsIsTheHostName",
         {"-t", "127.0.0.1", PEER_PORT, "u1", "t1"},
         PeerScript(),
         "",
         tablekit_test::port_refusal_line("-t", "127.0.0.1") +
             "Error: Could not connect to server\n",
         1,
         false},
        {"GoodRun", ARGS,
         at_top()
             .send("DATA 41\n")
             .exchange("PUSH 42\n", "OK\n")
             .exchange("SET t1 k1\n", "OK\n")
             .exchange("BYE\n", "OK\n"),
         "", "", 0},
        {"GoodRunInTransaction", ARGS_T,
         set_in_transaction().exchange("COMMIT\n", "OK\n").exchange("BYE\n", "OK\n"), "", "", 0},
        {"GetFailed", ARGS, logged_in().exchange("GET t1 k1\n", "FAILED \"no such key\"\n"), "",
         "Error: no such key\n", 1},
        {"SetFailed", ARGS,
         at_top()
             .send("DATA 1\n")
             .exchange("PUSH 2\n", "OK\n")
             .exchange("SET t1 k1\n", "FAILED \"read only\"\n"),
         "", "Error: read only\n", 1},
        {"BeginFailed", ARGS_T, logged_in().exchange("BEGIN\n", "FAILED \"busy\"\n"), "",
         "Error: busy\n", 1},
        {"BeginAnsweredWithData", ARGS_T, logged_in().exchange("BEGIN\n", "DATA 1\n"), "",
         "Error: Unexpected response\n", 1},
        {"GetFailedInTransaction", ARGS_T,
         begun().exchange("GET t1 k1\n", "ERROR \"no such table\"\n"), "", "Error: no such table\n",
         1},
        {"TopAnsweredWithOk", ARGS_T, at_top(begun()).send("OK\n"), "",
         "Error: Unexpected response\n", 1},
        {"TopFailed", ARGS_T, at_top(begun()).send("FAILED \"stack is empty\"\n"), "",
         "Error: stack is empty\n", 1},
        {"PushError", ARGS_T,
         at_top(begun()).send("DATA 41\n").exchange("PUSH 42\n", "ERROR \"no room\"\n"), "",
         "Error: no room\n", 1},
        {"SetAnsweredWithData", ARGS_T,
         at_top(begun())
             .send("DATA 41\n")
             .exchange("PUSH 42\n", "OK\n")
             .exchange("SET t1 k1\n", "DATA 42\n"),
         "", "Error: Unexpected response\n", 1},
        {"CommitFailed", ARGS_T, set_in_transaction().exchange("COMMIT\n", "FAILED \"conflict\"\n"),
         "", "Error: conflict\n", 1},
        {"CommitAnsweredWithData", ARGS_T, set_in_transaction().exchange("COMMIT\n", "DATA 1\n"),
         "", "Error: Unexpected response\n", 1},
        {"ByeFailedAfterCommit", ARGS_T,
         set_in_transaction().exchange("COMMIT\n", "OK\n").exchange("BYE\n", "ERROR \"late\"\n"),
         "", "Error: late\n", 1},
        {"ValueThatDoesNotConvertInTransaction", ARGS_T, at_top(begun()).send("DATA abc\n"), "",
         "Error: stol\n", 1},
    };
}

// A fixture of its own, apart from BumpDatumConversion: googletest runs every TEST_P of a suite
// with every value the suite is instantiated with, so a shared one would mix the two tables.
class BumpDatumSequence : public ::testing::TestWithParam<ToolCase> {};

TEST_P(BumpDatumSequence, RunsAsScripted) { tablekit_test::expect_case("bump_datum", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, BumpDatumSequence, ::testing::ValuesIn(sequence_cases()),
                         tablekit_test::ToolCaseName());

// The stored value and what bump_datum pushes back, or its error text.
struct Conversion {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    const char *stored;
    // Each row sets either this or error and leaves the other null; conversion_case() chooses the
    // script by this one alone.
    const char *pushed;  // nullptr: the run ends with `error` before PUSH
    // "stol" is the what() text that libstdc++ gives both for no digits ("abc") and for a value
    // out of range (twenty nines), so the two failures look the same here.
    const char *error;
};

// The limits assume a 64-bit long. Parsing is decimal and ends at the first character that doesn't
// fit: "12abc" reads as 12 and pushes 13, "3.9" reads as 3 and pushes 4, and "0x10" stops at the
// x, reads as 0 and pushes 1. The largest value parses but has no successor, hence an error text
// of its own.
const Conversion CONVERSIONS[] = {
    {"Positive", "41", "42", nullptr},
    {"MinusOne", "-1", "0", nullptr},
    {"Negative", "-5", "-4", nullptr},
    {"PlusSign", "+7", "8", nullptr},
    {"LeadingZeros", "007", "8", nullptr},
    {"MinusZero", "-0", "1", nullptr},
    {"TrailingLetters", "12abc", "13", nullptr},
    {"Fraction", "3.9", "4", nullptr},
    {"SecondSignEndsTheNumber", "5-3", "6", nullptr},
    {"MostNegative", "-9223372036854775808", "-9223372036854775807", nullptr},
    {"NextToLargest", "9223372036854775806", "9223372036854775807", nullptr},
    {"Letters", "abc", nullptr, "stol"},
    {"LoneMinus", "-", nullptr, "stol"},
    {"LonePlus", "+", nullptr, "stol"},
    {"TwoSigns", "+-1", nullptr, "stol"},
    {"HexPrefixReadsAsZero", "0x10", "1", nullptr},
    {"TwentyNines", "99999999999999999999", nullptr, "stol"},
    {"BelowMostNegative", "-9223372036854775809", nullptr, "stol"},
    {"Largest", "9223372036854775807", nullptr, "increment would overflow"},
};

// Turns a row into a full run without -t, so no BEGIN or COMMIT appears in the script.
ToolCase conversion_case(const Conversion &conversion) {
    PeerScript script = at_top().send(std::string("DATA ") + conversion.stored + "\n");
    // The script ends at the DATA reply here, so the tool has to give up before it sends PUSH. For
    // "abc" the expected error is "Error: stol" with status 1.
    if (conversion.pushed == nullptr) {
        return {
            conversion.name, ARGS, script, "", std::string("Error: ") + conversion.error + "\n", 1};
    }
    // exchange() extends script in place, so its result can be dropped. For "-1" the steps added
    // are PUSH 0, SET and BYE, each answered OK.
    script.exchange(std::string("PUSH ") + conversion.pushed + "\n", "OK\n")
        .exchange("SET t1 k1\n", "OK\n")
        .exchange("BYE\n", "OK\n");
    return {conversion.name, ARGS, script, "", "", 0};
}

std::vector<ToolCase> conversion_cases() {
    std::vector<ToolCase> cases;
    for (const Conversion &conversion : CONVERSIONS) cases.push_back(conversion_case(conversion));
    return cases;
}

class BumpDatumConversion : public ::testing::TestWithParam<ToolCase> {};

TEST_P(BumpDatumConversion, PushesTheSuccessor) {
    tablekit_test::expect_case("bump_datum", GetParam());
}

// The last argument names each test after its case instead of its index, so a failing value can be
// told from the test's name.
INSTANTIATE_TEST_SUITE_P(Values, BumpDatumConversion, ::testing::ValuesIn(conversion_cases()),
                         tablekit_test::ToolCaseName());

}  // namespace
