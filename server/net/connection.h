// Connection: one client connection of an event-loop worker.
//
// The connection owns its socket (non-blocking), its ProtocolSession and two bounded
// buffers: input that has arrived but not yet been handled (at most a partial
// request plus one read), and replies not yet written. Each readable event
// is one read; every complete request in it is handed to the session in
// turn, and the replies queue until flush(), which the worker calls once at
// the end of its turn, so that they leave in one write. A parked request stops the
// handling (and the reading) until the session's Waker fires, and a deferred
// one stays in the input until then; so does a reply queue past its bound
// until the client reads.
//
// Time limits apply only between requests: a request is read, handled and
// answered whole, and expire() (called by the worker's loop when deadline()
// has passed) ends only a transaction that is idle, waiting for a table, or
// at its hold limit; unhandled bytes are dropped with it, so nothing is
// applied without its reply.
//
// The replies to the requests before one that awaits a prompt store's answer
// (see ProtocolSession::awaits_prompt_store) are held back and leave with
// that answer, in one write.
//
// A request handed to a store cannot be withdrawn: the store acts on it
// whatever becomes of the client. So while one awaits its answer, no timer
// applies and the connection is not done, even when its socket has failed;
// once the answer comes, it goes out if the socket still works, and a broken
// connection is then done. The session is thus never destroyed before its
// answer, which would undo in memory what the store keeps.
//
// At the server's stop, stop() ends the reading and rolls the transaction
// back; the replies already made, and the answer a store still owes, get
// STOP_GRACE to leave, counted from the stop or from that answer. Past it the
// connection is done, whether or not the client took them.
//
// Counting: the connection counts its requests, replies, transactions,
// waits for a table and, once it ends, why, into its worker's
// ConnectionMetrics, which only that worker's thread writes.
//
// Threads: only the owning worker's thread calls the operations, but for
// wake(), which any thread may call (see Waker).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection_context.h"
#include "connection_metrics.h"
#include "protocol_session.h"
#include "waker.h"

// Most bytes a connection takes from its socket in one read. With a partial
// request, it bounds the input a connection holds back while its session is
// parked or its replies wait for the client.
constexpr std::size_t READ_LIMIT = 16 * 1024;

// How long a stopping connection may take to hand its last replies to a
// client that reads slowly or not at all.
constexpr Clock::duration STOP_GRACE = std::chrono::seconds(2);

class Connection final : public Waker {
  public:
    // Takes fd, a connected non-blocking socket; counts into metrics, which
    // must outlive the connection.
    Connection(int fd, std::uint64_t id, SessionFactory &sessions, WakeSink &sink,
               const ConnectionLimits &limits, ConnectionMetrics &metrics);
    // Ends the session, rolling its transaction back (counted by the close
    // reason), then closes the socket.
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    int fd() const { return m_fd; }
    std::uint64_t id() const { return m_id; }

    // Any thread; posts the id to the sink.
    void wake() override;
    // The worker that serves the connection.
    SessionThread *thread() override { return &m_sink; }

    // Reads once into scratch (at most READ_LIMIT bytes) and handles what
    // came; the replies wait for flush().
    void on_readable(char *scratch, std::size_t size, Clock::time_point now);
    // Writes queued replies; handles held-back input once they are out, its
    // replies left for flush().
    void on_writable(Clock::time_point now);
    // Resumes the parked request and goes on with the input behind it; the
    // replies wait for flush().
    void on_woken(Clock::time_point now);
    // Writes the queued replies, as many as the socket takes, in one send.
    // Does nothing when none are queued or the socket has failed; a failed
    // send makes the connection broken.
    void flush();
    // The peer reset the connection, or the socket failed or cannot be
    // watched: the connection is done, once a store's answer it awaits came.
    void on_hang_up() {
        m_broken = true;
        close_for(CloseReason::reset);
    }
    // Ends the transaction if deadline() has passed, or at stop ends the
    // grace for the last replies; then the connection is done.
    void expire(Clock::time_point now);
    // The server stops: no more requests are handled, the transaction is
    // rolled back (but for a request that awaits a store, which is answered
    // first) and the replies get STOP_GRACE to go out.
    void stop(Clock::time_point now);

    // True when the socket should be watched for input, or for output room.
    bool wants_input() const;
    bool wants_output() const;
    // True when the connection is over and may be destroyed.
    bool done() const;
    // True while a request handed to a store awaits its answer.
    bool awaits_store() const { return m_session->awaits_store(); }
    // True when the socket has failed or a timer ended the connection: it
    // needs no more events, though it may not be done yet.
    bool is_broken() const { return m_broken; }
    // When expire() must next look, or Clock::time_point::max() when no
    // transaction is open and no stop is under way.
    Clock::time_point deadline() const;
    // Why the connection ended, or is ending; meaningful once done().
    CloseReason close_reason() const;
    // The heap memory its buffers and operand stack take now.
    std::size_t memory() const;

  private:
    // Hands complete requests of data to the session while it may go on;
    // returns the bytes used.
    std::size_t handle(std::string_view data, Clock::time_point now);
    // Handles new bytes after those held back from earlier.
    void take_input(std::string_view data, Clock::time_point now);
    void answer(const Reply &reply, Clock::time_point now);
    // True when m_input holds a whole request, held back for the session or
    // for output room.
    bool holds_request() const;
    // At stop, once nothing is owed by a store: rolls back and starts the grace.
    void end_for_stop(Clock::time_point now);
    // Counts the open transaction, if any, as rolled back for cause.
    void count_rollback(RollbackCause cause);
    // Rolls the transaction back, counting it by cause when one is open.
    void roll_back(RollbackCause cause);
    // Counts a reply and what it did to the transaction; notes why a reply
    // that ends the connection ends it.
    void count_reply(const Reply &reply);
    // The first reason given is the one that stands.
    void close_for(CloseReason reason);
    // A request parked for its table, or one that no longer waits for it.
    void start_wait(Clock::time_point now);
    void end_wait(Clock::time_point now);

    const int m_fd;
    const std::uint64_t m_id;
    WakeSink &m_sink;
    const ConnectionLimits m_limits;
    std::unique_ptr<ProtocolSession> m_session;
    std::string m_input;
    std::string m_output;
    Clock::time_point m_last_request;
    Clock::time_point m_hold_start = Clock::time_point::max();  // max(): owns no table
    Clock::time_point m_grace_end = Clock::time_point::max();   // set at stop
    bool m_stopping = false;                                    // stop() was called
    bool m_end_of_input = false;
    bool m_closing = false;  // no more requests: BYE, bad line, broken socket, timer, stop
    bool m_broken = false;   // the socket failed, or a timer ended the connection

    ConnectionMetrics &m_metrics;
    CloseReason m_close_reason = CloseReason::count_;  // count_: none given yet
    Verb m_verb = Verb::other;                         // of the request last handled
    bool m_in_transaction = false;                     // as the last reply or rollback left it
    Clock::time_point m_wait_start = Clock::time_point::max();  // max(): waits for no table
};
