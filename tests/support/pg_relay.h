// A relay between a program and PostgreSQL that reads the protocol's
// messages as they pass, so that a test can lose a COMMIT or its reply at
// exactly that point, and count what a client sends.
//
// PgRelay listens on 127.0.0.1 on an ephemeral port and joins every
// connection made to it to a new connection to PostgreSQL's port, in a
// thread of its own. It understands the frontend and backend messages of
// protocol version 3 without encryption: give the program a URI with
// sslmode=disable&gssencmode=disable (see uri()). Every wait is bounded;
// sockets are close-on-exec. One thread at a time calls its members.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tablekit_test {

class PgRelay {
  public:
    // What a client has sent through the relay so far.
    struct Counts {
        std::uint64_t parses = 0;  // Parse messages: statements prepared
        std::uint64_t syncs = 0;   // Sync messages: pipelines ended
    };
    enum class Loss {
        none,  // nothing is lost
        // The next COMMIT that a client sends, and all it sends after it, is
        // dropped; once PostgreSQL's reply to what came before has passed
        // (the transaction's id), both connections are closed: the
        // transaction cannot have committed.
        commit,
        // The next COMMIT's reply is dropped, and both connections closed,
        // once PostgreSQL has sent it: the transaction has committed.
        commit_reply,
    };

    // Relays to PostgreSQL on 127.0.0.1:target_port. Throws
    // std::runtime_error when it cannot listen.
    explicit PgRelay(int target_port);
    // Closes every connection and ends the thread.
    ~PgRelay();
    PgRelay(const PgRelay &) = delete;
    PgRelay &operator=(const PgRelay &) = delete;

    // uri with the relay's port in place of target_port, and the options
    // that keep its messages readable.
    std::string uri(const std::string &target_uri) const;

    // Arms the loss for the next COMMIT of any connection.
    void lose_next(Loss loss);
    // Waits until the armed loss has happened; false when it has not within
    // the limit.
    bool wait_until_lost(std::chrono::milliseconds limit);

    Counts counts();

  private:
    struct State;
    void run();

    int m_target_port;
    int m_listen_fd = -1;
    int m_port = 0;
    int m_wake[2] = {-1, -1};  // a pipe: a byte wakes the thread, its end stops it
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace tablekit_test
