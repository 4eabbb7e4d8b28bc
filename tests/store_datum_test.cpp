// store_datum as a process against a scripted peer: usage, the wire sequence
// of a good run, each refusal ending the sequence (no SET, no BYE, no POP),
// and the length limits of the PUSH and SET lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using tablekit_test::logged_in;
using tablekit_test::PEER_PORT;
using tablekit_test::PeerScript;
using tablekit_test::ToolCase;

const std::vector<std::string> ARGS{"127.0.0.1", PEER_PORT, "u1", "t1", "k1", "v1"};
const std::string &USAGE = tablekit_test::STORE_USAGE;

PeerScript pushed() { return logged_in().exchange("PUSH v1\n", "OK\n"); }

std::vector<std::string> with(const std::string &table, const std::string &key,
                              const std::string &value) {
    return {"127.0.0.1", PEER_PORT, "u1", table, key, value};
}

std::vector<ToolCase> cases() {
    const std::string value_1018(1018, 'v');
    const std::string key_1016(1016, 'k');  // with table "t1": 1018 bytes
    const std::string QUOTE_FIRST = "Error: Argument should not begin with '\"'\n";
    return {
        {"FiveOperands",
         {"127.0.0.1", PEER_PORT, "u1", "t1", "k1"},
         PeerScript(),
         "",
         USAGE,
         1,
         false},
        {"SevenOperands",
         {"127.0.0.1", PEER_PORT, "u1", "t1", "k1", "v1", "v2"},
         PeerScript(),
         "",
         USAGE,
         1,
         false},
        {"GoodRunWritesNothing", ARGS,
         pushed().exchange("SET t1 k1\n", "OK\n").exchange("BYE\n", "OK\n"), "", "", 0},
        {"LoginFailed", ARGS, PeerScript().exchange("LOGIN u1\n", "FAILED \"who\"\n"), "",
         "Error: who\n", 1},
        {"PushFailed", ARGS, logged_in().exchange("PUSH v1\n", "FAILED \"stack full\"\n"), "",
         "Error: stack full\n", 1},
        {"PushAnsweredWithData", ARGS, logged_in().exchange("PUSH v1\n", "DATA v1\n"), "",
         "Error: Unexpected response\n", 1},
        {"SetError", ARGS, pushed().exchange("SET t1 k1\n", "ERROR \"no such table\"\n"), "",
         "Error: no such table\n", 1},
        {"SetAnsweredWithData", ARGS, pushed().exchange("SET t1 k1\n", "DATA x\n"), "",
         "Error: Unexpected response\n", 1},
        {"ByeFailed", ARGS,
         pushed().exchange("SET t1 k1\n", "OK\n").exchange("BYE\n", "FAILED \"not now\"\n"), "",
         "Error: not now\n", 1},
        {"ValueOf1018Bytes", with("t1", "k1", value_1018),
         logged_in()
             .exchange("PUSH " + value_1018 + "\n", "OK\n")
             .exchange("SET t1 k1\n", "OK\n")
             .exchange("BYE\n", "OK\n"),
         "", "", 0},
        {"ValueOf1019Bytes", with("t1", "k1", value_1018 + "v"), logged_in(), "",
         "Error: Encoded message exceeds maximum length\n", 1},
        {"TableAndKeyOf1018Bytes", with("t1", key_1016, "v1"),
         pushed().exchange("SET t1 " + key_1016 + "\n", "OK\n").exchange("BYE\n", "OK\n"), "", "",
         0},
        {"TableAndKeyOf1019Bytes", with("t1", key_1016 + "k", "v1"), pushed(), "",
         "Error: Encoded message exceeds maximum length\n", 1},
        {"ValueWithNewline", with("t1", "k1", "v1\nSET t1 k1"), logged_in(), "",
         "Error: Argument should not contain a newline\n", 1},
        // The reader would take a leading double quote for quoted text: "abc" would be stored
        // as abc, the others would fail on the server's side.
        {"ValueInQuotes", with("t1", "k1", "\"abc\""), logged_in(), "", QUOTE_FIRST, 1},
        {"ValueOpeningAQuote", with("t1", "k1", "\"abc"), logged_in(), "", QUOTE_FIRST, 1},
        {"ValueOfTwoQuotes", with("t1", "k1", "\"\""), logged_in(), "", QUOTE_FIRST, 1},
        {"ValueOfQuotedThenBare", with("t1", "k1", "\"a\"b"), logged_in(), "", QUOTE_FIRST, 1},
        {"QuoteInsideValueIsOrdinary", with("t1", "k1", "a\"b"),
         logged_in()
             .exchange("PUSH a\"b\n", "OK\n")
             .exchange("SET t1 k1\n", "OK\n")
             .exchange("BYE\n", "OK\n"),
         "", "", 0},
    };
}

class StoreDatum : public ::testing::TestWithParam<ToolCase> {};

TEST_P(StoreDatum, RunsAsScripted) { tablekit_test::expect_case("store_datum", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, StoreDatum, ::testing::ValuesIn(cases()),
                         tablekit_test::ToolCaseName());

}  // namespace
