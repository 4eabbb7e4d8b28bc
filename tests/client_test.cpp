// Client: connecting, logging in, the request/reply exchange and the
// transport failures, driven through fetch_datum (the smallest program) as a
// real process against a scripted peer, plus one in-process probe.

#include "client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "scripted_peer.h"
#include "tool_run.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::at_top;
using tablekit_test::ChildProcess;
using tablekit_test::PEER_PORT;
using tablekit_test::PeerScript;
using tablekit_test::ScriptedPeer;
using tablekit_test::ToolCase;

const std::vector<std::string> &ARGS = tablekit_test::CELL_ARGS;

std::string data_line(size_t line_length) {
    // "DATA " + value + "\n"
    return "DATA " + std::string(line_length - 6, 'v') + "\n";
}

// Every control byte that a reply line can carry: all below 0x20 but the
// newline that ends the line and the NUL that makes it invalid, and DEL.
std::string control_bytes() {
    std::string bytes;
    for (int b = 1; b < 0x20; ++b) {
        if (b != '\n') bytes += static_cast<char>(b);
    }
    return bytes + '\x7f';
}

std::vector<ToolCase> transport_cases() {
    const std::string read_error = "Error: failed to read response\n\n";
    const std::string invalid = "Error: response was invalid\n";
    return {
        {"PeerClosesAtOnce", ARGS, PeerScript().close(), "", read_error, 1},
        {"PeerClosesInsteadOfReplying", ARGS, PeerScript().expect("LOGIN u1\n").close(), "",
         read_error, 1},
        {"PeerResetsInsteadOfReplying", ARGS, PeerScript().expect("LOGIN u1\n").reset(), "",
         read_error, 1},
        {"LoginFailed", ARGS, PeerScript().exchange("LOGIN u1\n", "FAILED \"unknown user\"\n"), "",
         "Error: unknown user\n", 1},
        {"LoginErrorWithEmptyText", ARGS, PeerScript().exchange("LOGIN u1\n", "ERROR \"\"\n"), "",
         "Error: \n", 1},
        // The server's text reaches a terminal: control bytes must not move the cursor,
        // clear the screen or recolour it. Bytes from 0x80 up are text (UTF-8) and stay.
        {"CarriageReturnInServerText", ARGS,
         PeerScript().exchange("LOGIN u1\n", "FAILED \"\rall good\"\n"), "", "Error: ?all good\n",
         1},
        {"EscapeSequencesInServerText", ARGS,
         PeerScript().exchange("LOGIN u1\n", "ERROR \"\x1b[2J\x1b]0;title\x07x\"\n"), "",
         "Error: ?[2J?]0;title?x\n", 1},
        {"EveryControlByteInServerText", ARGS,
         at_top().send("FAILED \"<" + control_bytes() + ">\xc3\xa9~\"\n"), "",
         "Error: <" + std::string(control_bytes().size(), '?') + ">\xc3\xa9~\n", 1},
        {"LoginAnsweredWithData", ARGS, PeerScript().exchange("LOGIN u1\n", "DATA 5\n"), "",
         "Error: Unexpected response\n", 1},
        {"EmptyLine", ARGS, PeerScript().exchange("LOGIN u1\n", "\n"), "", invalid, 1},
        {"OkWithArgument", ARGS, PeerScript().exchange("LOGIN u1\n", "OK now\n"), "", invalid, 1},
        {"UnknownKeyword", ARGS, PeerScript().exchange("LOGIN u1\n", "HELLO\n"), "", invalid, 1},
        {"CarriageReturnBeforeNewline", ARGS, PeerScript().exchange("LOGIN u1\n", "OK\r\n"), "",
         invalid, 1},
        {"NulByteInReply", ARGS, PeerScript().exchange("LOGIN u1\n", std::string("OK\0\n", 4)), "",
         invalid, 1},
        {"NulByteInValue", ARGS, at_top().send(std::string("DATA 4\0\n", 8)), "", invalid, 1},
        {"CutOffByClose", ARGS, PeerScript().expect("LOGIN u1\n").send("OK").close(), "", invalid,
         1},
        {"CutOffByHalfClose", ARGS, PeerScript().expect("LOGIN u1\n").send("OK").half_close(), "",
         invalid, 1},
        {"ReplyOf1024Bytes", ARGS, at_top().send(data_line(1024)).exchange("BYE\n", "OK\n"),
         std::string(1018, 'v') + "\n", "", 0},
        {"ReplyOf1025Bytes", ARGS, at_top().send(data_line(1025)), "", invalid, 1},
        {"ReplyOf2000Bytes", ARGS, at_top().send(data_line(2000)), "", invalid, 1},
        // The second reply stays buffered and answers GET: the peer sends
        // nothing after GET, so a lost reply would hang the client.
        {"TwoRepliesInOneRead", ARGS,
         PeerScript()
             .exchange("LOGIN u1\n", "OK\nOK\n")
             .expect("GET t1 k1\n")
             .exchange("TOP\n", "DATA 7\n")
             .exchange("BYE\n", "OK\n"),
         "7\n", "", 0},
        {"RepliesInPieces", ARGS,
         PeerScript()
             .expect("LOGIN u1\n")
             .send_pieces({"O", "K", "\n"}, 20ms)
             .exchange("GET t1 k1\n", "OK\n")
             .expect("TOP\n")
             .send_pieces({"DATA 1", "23\nO"}, 20ms)
             .expect("BYE\n")
             .send("K\n"),
         "123\n", "", 0},
        {"SlowReply", ARGS,
         PeerScript().expect("LOGIN u1\n").pause(200ms).send("FAILED \"later\"\n"), "",
         "Error: later\n", 1},
        {"UserNameOf1017Bytes",
         {"127.0.0.1", PEER_PORT, std::string(1017, 'u'), "t1", "k1"},
         PeerScript().exchange("LOGIN " + std::string(1017, 'u') + "\n", "FAILED \"too long\"\n"),
         "",
         "Error: too long\n",
         1},
        {"UserNameOf1018Bytes",
         {"127.0.0.1", PEER_PORT, std::string(1018, 'u'), "t1", "k1"},
         PeerScript(),
         "",
         "Error: Encoded message exceeds maximum length\n",
         1},
        {"UserNameWithNewline",
         {"127.0.0.1", PEER_PORT, "u1\nGET t1 k1", "t1", "k1"},
         PeerScript(),
         "",
         "Error: Argument should not contain a newline\n",
         1},
    };
}

class ClientTransport : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ClientTransport, EndsAsScripted) { tablekit_test::expect_case("fetch_datum", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, ClientTransport, ::testing::ValuesIn(transport_cases()),
                         tablekit_test::ToolCaseName());

TEST(ClientConnect, RefusedConnectionGivesOnlyTheErrorLine) {
    tablekit_test::RefusingPort nobody;
    auto result = tablekit_test::run_process(
        {tablekit_test::program_path("fetch_datum"), "127.0.0.1", nobody.port(), "u1", "t1", "k1"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: Could not connect to server\n");
}

TEST(ClientConnect, UnresolvableHostGivesTheResolverLineThenTheErrorLine) {
    auto result = tablekit_test::run_process({tablekit_test::program_path("fetch_datum"),
                                              "no-such-host.invalid", "4242", "u1", "t1", "k1"});
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, tablekit_test::resolver_failure_line("no-such-host.invalid", "4242") +
                              "Error: Could not connect to server\n");
}

// A port text that is not decimal digits from 1 to 65535 must reach no
// server: the resolver alone would take "+P" and " P", and reduce P + 65536
// to P. Each case offers a peer on P that must see no connection.
TEST(ClientConnect, PortOutsideDecimalRangeConnectsNowhere) {
    struct Case {
        const char *name;
        std::string (*port_text)(const std::string &peer_port);
    };
    const Case cases[] = {
        {"wrapped around 65536",
         [](const std::string &p) { return std::to_string(std::stoul(p) + 65536); }},
        {"plus sign", [](const std::string &p) { return "+" + p; }},
        {"leading space", [](const std::string &p) { return " " + p; }},
        {"trailing space", [](const std::string &p) { return p + " "; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(PeerScript().exchange("LOGIN u1\n", "FAILED \"connected\"\n"));
        const std::string port = c.port_text(peer.port());
        auto result = tablekit_test::run_process(
            {tablekit_test::program_path("fetch_datum"), "127.0.0.1", port, "u1", "t1", "k1"});
        EXPECT_FALSE(peer.finish().connected);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, tablekit_test::port_refusal_line("127.0.0.1", port) +
                                  "Error: Could not connect to server\n");
    }
}

TEST(ClientConnect, PortWithLeadingZerosIsThatPort) {
    ScriptedPeer peer(PeerScript().exchange("LOGIN u1\n", "FAILED \"connected\"\n"));
    auto result = tablekit_test::run_process({tablekit_test::program_path("fetch_datum"),
                                              "127.0.0.1", "00" + peer.port(), "u1", "t1", "k1"});
    EXPECT_TRUE(peer.finish().connected);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: connected\n");
}

// A program started with a standard descriptor closed must not let its
// socket take that number: the peer then receives the value or the error
// line. Only the protocol lines may reach the peer, a value that cannot be
// written to standard output fails the run, and the exit status reports a
// failure that standard error cannot show.
TEST(ClientConnect, ClosedStandardDescriptorNeverBecomesTheConnection) {
    struct Case {
        const char *name;
        std::vector<int> closed;
        PeerScript script;
        std::string out;
        std::string err;
        int status;
    };
    const PeerScript good_run = at_top().send("DATA 41\n").exchange("BYE\n", "OK\n");
    const PeerScript refused = PeerScript().exchange("LOGIN u1\n", "FAILED \"unknown user\"\n");
    const std::vector<Case> cases = {
        {"stdout closed", {1}, good_run, "", "Error: failed to write to standard output\n", 1},
        {"stderr closed, run fails", {2}, refused, "", "", 1},
        {"stderr closed, run succeeds", {2}, good_run, "41\n", "", 0},
        {"stdin closed", {0}, good_run, "41\n", "", 0},
        {"all three closed", {0, 1, 2}, good_run, "", "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tablekit_test::ProcessOptions options;
        options.closed_fds = c.closed;
        tablekit_test::expect_run(
            tablekit_test::run_against_peer("fetch_datum", ARGS, c.script, options), c.out, c.err,
            c.status);
    }
}

// The program is stopped while the peer answers LOGIN and then breaks the
// connection, so the GET is certainly written on a broken connection: the
// write must fail with the send error instead of the process dying of SIGPIPE.
// With half_close_first the peer ends its side (FIN) before the reset, so the
// write meets EPIPE, the case in which the system raises SIGPIPE; a reset
// alone makes the write fail with ECONNRESET.
void expect_send_error_after_reset(bool half_close_first) {
    std::atomic<pid_t> child_pid{0};
    auto signal_child = [&child_pid](int signal_number) {
        return [&child_pid, signal_number] {
            for (int i = 0; i < 5000 && child_pid.load() == 0; ++i)
                std::this_thread::sleep_for(1ms);
            kill(child_pid.load(), signal_number);
        };
    };
    PeerScript script = PeerScript().expect("LOGIN u1\n").call(signal_child(SIGSTOP)).send("OK\n");
    if (half_close_first) script.half_close().pause(20ms);
    script.reset().call(signal_child(SIGCONT));
    auto wire = script.expected_lines();

    ScriptedPeer peer(std::move(script));
    ChildProcess child(
        {tablekit_test::program_path("fetch_datum"), "127.0.0.1", peer.port(), "u1", "t1", "k1"});
    child_pid = child.pid();
    auto result = child.wait();
    auto report = peer.finish();

    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited) << "ended by signal " << result.term_signal;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: failed to send GET message\n\n");
    EXPECT_EQ(report.received, wire);
    EXPECT_TRUE(report.failures.empty()) << ::testing::PrintToString(report.failures);
}

TEST(ClientSend, WriteAfterPeerClosedAndResetIsTheSendError) {
    expect_send_error_after_reset(true);
}

TEST(ClientSend, WriteAfterPeerResetIsTheSendError) { expect_send_error_after_reset(false); }

// In process: a failed receive leaves the caller's message as it was.
class ProbeClient final : public Client {
  public:
    using Client::Client;
    Message seen{MessageType::DATA, {"before"}};
    std::string failure;

  private:
    void execute() override {
        try {
            receive_response(seen);
        } catch (const std::runtime_error &error) {
            failure = error.what();
        }
    }
};

TEST(ClientReceive, InvalidReplyLeavesTheMessageUnchanged) {
    ScriptedPeer peer(PeerScript().exchange("LOGIN u1\n", "OK\n").send("OK extra\n"));
    ProbeClient client("127.0.0.1", peer.port(), "u1");
    EXPECT_EQ(client.run(), 0);
    EXPECT_EQ(client.failure, "response was invalid");
    EXPECT_EQ(client.seen, Message(MessageType::DATA, {"before"}));
}

}  // namespace
