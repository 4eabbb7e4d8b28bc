#include "connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Replies held for a client that does not read; past it, no more requests are
// handled until it does. One request's reply is at most a line, and the
// replies a session held behind its SETs in flight come at once, so the queue
// stays within this, one line and what a session may hold.
constexpr std::size_t OUTPUT_LIMIT = 16 * 1024;
constexpr std::size_t OUTPUT_CAPACITY =
    OUTPUT_LIMIT + MessageSerialization::MAX_ENCODED_LENGTH + MAX_HELD_REPLY_BYTES +
    MAX_SETS_IN_FLIGHT * MessageSerialization::MAX_ENCODED_LENGTH;
// Input is read only while no complete request waits, so what is kept is at
// most a partial request and one read.
constexpr std::size_t INPUT_CAPACITY = REQUEST_READ_LIMIT + READ_LIMIT;

// Appends data. The buffer grows by doubling, as std::string does, but never
// past capacity (std::string's own reserve would double again), so a buffer
// whose contents stay within capacity holds no more than that.
void append_within(std::string &buffer, std::string_view data, std::size_t capacity) {
    const std::size_t needed = buffer.size() + data.size();
    if (needed > buffer.capacity()) {
        std::string grown;
        grown.reserve(std::max(needed, std::min(2 * buffer.capacity(), capacity)));
        grown.append(buffer);
        buffer.swap(grown);
    }
    buffer.append(data);
}

// Gives a drained buffer's memory back, so an idle connection costs little.
void release(std::string &buffer) {
    if (buffer.empty() && buffer.capacity() > 1024) {
        std::string().swap(buffer);
    }
}

// The length of the first request in data (see ProtocolSession for the
// framing), or 0 when it has not wholly arrived yet.
std::size_t request_length(std::string_view data, bool end_of_input) {
    const std::size_t newline = data.substr(0, REQUEST_READ_LIMIT).find('\n');
    if (newline != std::string_view::npos) {
        return newline + 1;
    }
    if (data.size() >= REQUEST_READ_LIMIT) {
        return REQUEST_READ_LIMIT;
    }
    return end_of_input ? data.size() : 0;
}

// The request as the session reads it: a CR before the newline, as telnet and
// nc -C send, is dropped.
std::string request_line(std::string_view bytes) {
    std::string line(bytes);
    const std::size_t size = line.size();
    if (size >= 2 && line[size - 1] == '\n' && line[size - 2] == '\r') {
        line.erase(size - 2, 1);
    }
    return line;
}

// What ends a transaction that is open when its connection ends for reason.
RollbackCause cause_of_close(CloseReason reason) {
    switch (reason) {
        case CloseReason::bye:
        case CloseReason::bad_line:
            return RollbackCause::client;
        case CloseReason::idle_timeout:
            return RollbackCause::idle_timer;
        case CloseReason::hold_timeout:
            return RollbackCause::hold_timer;
        case CloseReason::server_stop:
            return RollbackCause::server_stop;
        case CloseReason::internal_error:
            return RollbackCause::internal_error;
        case CloseReason::store_failure:
            return RollbackCause::store_failure;
        case CloseReason::peer_closed:
        case CloseReason::reset:
        case CloseReason::count_:
            break;
    }
    return RollbackCause::disconnect;
}

// Heap bytes of a buffer; a short one lives inside the string object.
std::size_t heap_bytes(const std::string &buffer) {
    return buffer.capacity() > std::string().capacity() ? buffer.capacity() + 1 : 0;
}

}  // namespace

Connection::Connection(int fd, std::uint64_t id, SessionFactory &sessions, WakeSink &sink,
                       const ConnectionLimits &limits, ConnectionMetrics &metrics)
    : m_fd(fd),
      m_id(id),
      m_sink(sink),
      m_limits(limits),
      m_session(sessions.open(*this)),
      m_metrics(metrics) {}

Connection::~Connection() {
    end_wait(Clock::time_point::max());
    count_rollback(cause_of_close(close_reason()));
    // The session goes first, rolling back its transaction, so that a client
    // that sees the connection closed finds its tables free.
    m_session.reset();
    close(m_fd);
}

CloseReason Connection::close_reason() const {
    if (m_close_reason != CloseReason::count_) {
        return m_close_reason;
    }
    return m_broken ? CloseReason::reset : CloseReason::peer_closed;
}

std::size_t Connection::memory() const {
    return heap_bytes(m_input) + heap_bytes(m_output) + m_session->stack_bytes();
}

void Connection::close_for(CloseReason reason) {
    if (m_close_reason == CloseReason::count_) {
        m_close_reason = reason;
    }
}

void Connection::count_rollback(RollbackCause cause) {
    if (m_session->in_transaction()) {
        m_metrics.rolled_back[cause].add();
    }
    m_in_transaction = false;
}

void Connection::roll_back(RollbackCause cause) {
    count_rollback(cause);
    m_session->abort_transaction();
}

void Connection::start_wait(Clock::time_point now) {
    if (m_wait_start == Clock::time_point::max()) {
        m_wait_start = now;
        m_metrics.waiting.add(1);
    }
}

void Connection::end_wait(Clock::time_point now) {
    if (m_wait_start == Clock::time_point::max()) {
        return;
    }
    // A wait withdrawn (now is max()) ends without a time: it got no table.
    if (now != Clock::time_point::max()) {
        m_metrics.wait_seconds.observe(now - m_wait_start);
    }
    m_wait_start = Clock::time_point::max();
    m_metrics.waiting.add(-1);
}

void Connection::wake() { m_sink.post_wake(m_id); }

bool Connection::wants_input() const {
    return !m_closing && !m_end_of_input && !m_session->is_parked() &&
           m_output.size() < OUTPUT_LIMIT && !holds_request();
}

bool Connection::wants_output() const {
    // A request held back for output room goes on in on_writable, which a
    // writable socket calls at once, even when the flush that made the room
    // emptied the queue.
    return (!m_output.empty() && !m_session->awaits_prompt_store()) ||
           (!m_closing && !m_session->is_parked() && holds_request());
}

bool Connection::holds_request() const {
    return !m_input.empty() && request_length(m_input, m_end_of_input) != 0;
}

bool Connection::done() const {
    if (m_session->awaits_store()) {
        return false;
    }
    if (m_broken) {
        return true;
    }
    const bool no_more = m_closing || (m_end_of_input && m_input.empty());
    return no_more && !m_session->is_parked() && m_output.empty();
}

Clock::time_point Connection::deadline() const {
    if (m_stopping) {
        return m_grace_end;
    }
    if (!m_session->in_transaction() || m_closing || m_session->awaits_store()) {
        return Clock::time_point::max();
    }
    const Clock::time_point hold_end = m_hold_start == Clock::time_point::max()
                                           ? Clock::time_point::max()
                                           : m_hold_start + m_limits.hold;
    return std::min(m_last_request + m_limits.idle, hold_end);
}

void Connection::on_readable(char *scratch, std::size_t size, Clock::time_point now) {
    if (!wants_input()) {
        return;
    }
    const ssize_t count = read(m_fd, scratch, std::min(size, READ_LIMIT));
    if (count > 0) {
        take_input(std::string_view(scratch, static_cast<std::size_t>(count)), now);
    } else if (count == 0) {
        m_end_of_input = true;
        take_input(std::string_view(), now);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        m_broken = true;
    }
    if (count == 0) {
        close_for(CloseReason::peer_closed);  // unless a request it sent ended it
    }
}

void Connection::on_writable(Clock::time_point now) {
    flush();
    if (m_output.size() < OUTPUT_LIMIT && !m_input.empty()) {
        take_input(std::string_view(), now);
    }
}

void Connection::on_woken(Clock::time_point now) {
    if (!m_session->is_parked() && !m_session->sets_in_flight()) {
        return;  // the wait was withdrawn since, by a timer
    }
    answer(m_session->resume(), now);
    if (m_broken) {
        // Nobody is left to go on with it; a request that still awaits its
        // store or its next turn runs to its end first, on later turns.
        if (!m_session->awaits_store()) {
            roll_back(RollbackCause::disconnect);
        }
        return;
    }
    if (m_stopping && !m_session->awaits_store()) {
        end_for_stop(now);
    }
    take_input(std::string_view(), now);
}

void Connection::stop(Clock::time_point now) {
    close_for(CloseReason::server_stop);
    m_input.clear();
    m_closing = true;
    m_stopping = true;
    if (!m_session->awaits_store()) {
        end_for_stop(now);
    }
}

void Connection::end_for_stop(Clock::time_point now) {
    end_wait(Clock::time_point::max());
    roll_back(RollbackCause::server_stop);  // withdraws a wait for a table too
    m_grace_end = now + STOP_GRACE;
}

void Connection::expire(Clock::time_point now) {
    if (now < deadline()) {
        return;
    }
    if (!m_stopping) {
        const bool held_too_long =
            m_hold_start != Clock::time_point::max() && now >= m_hold_start + m_limits.hold;
        close_for(held_too_long ? CloseReason::hold_timeout : CloseReason::idle_timeout);
        end_wait(Clock::time_point::max());
        roll_back(held_too_long ? RollbackCause::hold_timer : RollbackCause::idle_timer);
        m_input.clear();
        m_closing = true;
        flush();  // what was answered before still goes out if it can
    }
    m_broken = true;  // at stop, what the client has not taken is dropped
}

void Connection::take_input(std::string_view data, Clock::time_point now) {
    if (m_input.empty()) {
        const std::size_t used = handle(data, now);
        append_within(m_input, data.substr(used), INPUT_CAPACITY);
    } else {
        append_within(m_input, data, INPUT_CAPACITY);
        const std::size_t used = handle(m_input, now);
        m_input.erase(0, used);
    }
    release(m_input);
}

std::size_t Connection::handle(std::string_view data, Clock::time_point now) {
    std::size_t used = 0;
    while (!m_closing && !m_session->is_parked() && m_output.size() < OUTPUT_LIMIT) {
        const std::size_t length = request_length(data.substr(used), m_end_of_input);
        if (length == 0) {
            break;
        }
        const std::string line = request_line(data.substr(used, length));
        const Reply reply = m_session->handle(line);
        if (reply.deferred) {
            break;  // handed again once the session's SETs are answered
        }
        used += length;
        m_verb = request_verb(line);
        m_metrics.requests[m_verb].add();
        answer(reply, now);
    }
    return used;
}

void Connection::answer(const Reply &reply, Clock::time_point now) {
    m_last_request = now;
    if (!m_session->holds_tables()) {
        m_hold_start = Clock::time_point::max();
    } else if (m_hold_start == Clock::time_point::max()) {
        m_hold_start = now;
    }
    if (reply.parked && !m_session->awaits_store()) {
        start_wait(now);
        return;
    }
    end_wait(now);
    if (reply.parked) {
        return;
    }
    count_reply(reply);
    append_within(m_output, reply.line, OUTPUT_CAPACITY);
    if (reply.close_after) {
        m_closing = true;
    }
}

void Connection::count_reply(const Reply &reply) {
    // A resumed answer may carry the replies held behind a SET as well: each
    // line counts, and the last is the answer to the request just handled.
    std::string_view line;
    for (std::size_t start = 0; start < reply.line.size(); start += line.size()) {
        const std::size_t end = reply.line.find('\n', start);
        line = std::string_view(reply.line)
                   .substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
        const bool failed = line.rfind("FAILED", 0) == 0;
        const ReplyType type = line[0] == 'O'   ? ReplyType::OK
                               : line[0] == 'D' ? ReplyType::DATA
                               : failed         ? ReplyType::FAILED
                                                : ReplyType::ERROR;
        m_metrics.replies[type].add();
        if (failed) {
            m_metrics.failed[failed_reason(line)].add();
        }
    }
    if (reply.close_after) {
        // No line: the store cannot tell whether the change was kept.
        close_for(line.empty()                            ? CloseReason::store_failure
                  : m_verb == Verb::BYE && line == "OK\n" ? CloseReason::bye
                  : line == "ERROR \"internal error\"\n"  ? CloseReason::internal_error
                                                          : CloseReason::bad_line);
    }
    const bool in_transaction = m_session->in_transaction();
    if (in_transaction && !m_in_transaction) {
        m_metrics.transactions_begun.add();
    } else if (!in_transaction && m_in_transaction) {
        if (m_verb == Verb::COMMIT && line == "OK\n") {
            m_metrics.transactions_committed.add();
        } else if (reply.close_after) {
            m_metrics.rolled_back[cause_of_close(close_reason())].add();
        } else {
            m_metrics.rolled_back[rollback_cause(line)].add();
        }
    }
    m_in_transaction = in_transaction;
}

void Connection::flush() {
    // The replies before a request that awaits a prompt store leave with its
    // answer, in one write: a client that sent them together waits for that
    // anyway, and is woken once.
    if (m_output.empty() || m_broken || m_session->awaits_prompt_store()) {
        return;
    }
    const ssize_t count = send(m_fd, m_output.data(), m_output.size(), MSG_NOSIGNAL);
    if (count >= 0) {
        m_output.erase(0, static_cast<std::size_t>(count));
        release(m_output);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        m_broken = true;
        close_for(CloseReason::reset);
    }
}
