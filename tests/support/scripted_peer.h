// A scripted stand-in for the table server, for tests of the programs.
//
// A ScriptedPeer listens on 127.0.0.1 on an ephemeral port, accepts one
// connection and runs a PeerScript on it in a thread of its own: expect a
// request line byte for byte, send reply bytes (whole, in pieces with pauses,
// several replies in one write, any bytes at all), pause, close, half-close or
// reset. It records every line that it receives, so that a test can compare
// the whole wire sequence and see that nothing was sent after a failure: once
// the script has run out it keeps reading until the client closes. When an
// expected line does not match (or does not come), it records the failure
// with the line actually received and closes the connection, so the client
// under test ends instead of waiting for a reply.
//
// Every wait is bounded by the step limit. Sockets are close-on-exec, so
// spawned programs never inherit them. Build the peer before the program
// under test starts and call finish() after it has ended; the destructor
// finishes a peer that the test did not.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tablekit_test {

class PeerScript {
  public:
    struct Step {
        enum class Kind { expect, send, pause, close, half_close, reset, call };
        Kind kind;
        std::string bytes;                   // expect, send
        std::chrono::milliseconds delay{0};  // pause
        std::function<void()> action;        // call
    };

    // Reads one line and requires it to be exactly `line` (its newline included).
    PeerScript &expect(const std::string &line);
    // Writes the bytes with one write; they may hold any byte, NUL included,
    // several lines or part of one.
    PeerScript &send(const std::string &bytes);
    // Writes each piece with its own write, pausing between them.
    PeerScript &send_pieces(const std::vector<std::string> &pieces,
                            std::chrono::milliseconds pause);
    // expect(request), then send(reply).
    PeerScript &exchange(const std::string &request, const std::string &reply);
    PeerScript &pause(std::chrono::milliseconds delay);
    // Closes the connection in order (FIN); nothing is read afterwards.
    PeerScript &close();
    // Ends the sending direction only (the client reads end of stream); the
    // peer goes on reading and recording.
    PeerScript &half_close();
    // Closes with SO_LINGER set to zero, so the client's side is reset (RST).
    PeerScript &reset();
    // Runs the action on the peer's thread at this point of the script.
    PeerScript &call(std::function<void()> action);

    // The lines of the expect steps, in order: the whole wire sequence of a
    // run that follows the script and sends nothing more.
    std::vector<std::string> expected_lines() const;

    const std::vector<Step> &steps() const { return m_steps; }

  private:
    std::vector<Step> m_steps;
};

struct PeerReport {
    bool connected = false;             // a client connected
    std::vector<std::string> received;  // every line received, newline included;
                                        // a last piece cut off by end of stream as it came
    std::vector<std::string> failures;  // mismatches, missing lines, socket errors
};

class ScriptedPeer {
  public:
    // Listens and starts running the script in its own thread. Throws
    // std::runtime_error when the listening socket cannot be made.
    explicit ScriptedPeer(PeerScript script,
                          std::chrono::milliseconds step_limit = std::chrono::seconds(5));
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    // The port, as decimal text for a command line.
    const std::string &port() const { return m_port; }

    // Call once the client has ended: stops waiting for a connection that did
    // not come, lets the script and the final read run out, and returns what
    // happened. Later calls return the same report.
    PeerReport finish();

  private:
    void serve();
    void run_script(int fd);

    PeerScript m_script;
    std::chrono::milliseconds m_step_limit;
    int m_listen_fd = -1;
    int m_wake_fd = -1;  // eventfd: finish() tells a pending accept to give up
    std::string m_port;
    PeerReport m_report;
    bool m_finished = false;
    std::thread m_thread;
};

// A loopback port on which nothing listens: it stays bound (so no other test
// takes it) while the object lives, and a connection to it is refused.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    const std::string &port() const { return m_port; }

  private:
    int m_fd = -1;
    std::string m_port;
};

}  // namespace tablekit_test
