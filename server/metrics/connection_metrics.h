// ConnectionMetrics: what one worker counts of its connections, requests,
// replies, transactions and waits, and the names those figures go by.
//
// Every worker owns one and is its only writer (see counter.h); a scrape sums
// the workers' figures. The classifiers read a request or reply line as the
// network layer has it, so that counting needs no help from the sessions.
//
// Threads: as counter.h; the classifiers from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "counter.h"

// Why a connection ended; the log and the metrics give these names.
enum class CloseReason {
    bye,             // the client sent BYE
    peer_closed,     // the client ended its side of the stream
    reset,           // the socket failed: a reset, or a peer that went away
    idle_timeout,    // a transaction went without a request for too long
    hold_timeout,    // a transaction held a table for too long
    bad_line,        // a request that did not decode
    server_stop,     // the server stopped
    internal_error,  // a fault of the server ended the session
    store_failure,   // the store could not tell whether a change was kept
    count_
};
const char *close_reason_name(CloseReason reason);

// Why a transaction was rolled back.
enum class RollbackCause {
    client,          // the client ended the session inside it (BYE, a bad line)
    idle_timer,      // -i passed
    hold_timer,      // -T passed
    deadlock,        // its wait would have closed a cycle
    disconnect,      // the client went away
    store_failure,   // the store could not keep its COMMIT, or lost it
    out_of_memory,   // its COMMIT could not pay for the store's copy
    server_stop,     // the server stopped
    internal_error,  // a fault of the server
    count_
};
const char *rollback_cause_name(RollbackCause cause);

// The requests of the protocol, and other for any other line.
enum class Verb {
    LOGIN,
    CREATE,
    PUSH,
    POP,
    TOP,
    GET,
    SET,
    ADD,
    SUB,
    MUL,
    DIV,
    BEGIN,
    COMMIT,
    BYE,
    other,
    count_
};
const char *verb_name(Verb verb);
// The verb that a request line begins with.
Verb request_verb(std::string_view line);

enum class ReplyType { OK, DATA, FAILED, ERROR, count_ };
const char *reply_type_name(ReplyType type);

// Why a request was answered FAILED.
enum class FailedReason {
    no_such_table,
    no_such_key,
    table_exists,
    out_of_memory,
    stack_full,
    stack_empty,
    deadlock,
    busy,
    store,
    value_cannot_be_sent,
    arithmetic,
    other,
    count_
};
const char *failed_reason_name(FailedReason reason);
// The reason of a FAILED reply line ("FAILED \"TEXT\"\n").
FailedReason failed_reason(std::string_view line);
// The cause of a rollback that a FAILED reply line announces.
RollbackCause rollback_cause(std::string_view failed_line);

template <class Enum>
constexpr std::size_t size_of() {
    return static_cast<std::size_t>(Enum::count_);
}

// Counters indexed by an enumeration.
template <class Enum>
class CounterSet {
  public:
    Counter &operator[](Enum key) { return m_counters[static_cast<std::size_t>(key)]; }
    const Counter &operator[](Enum key) const { return m_counters[static_cast<std::size_t>(key)]; }

  private:
    std::array<Counter, size_of<Enum>()> m_counters;
};

// A worker's figures, alone on their cache lines so that no two workers write one.
struct alignas(64) ConnectionMetrics {
    Gauge open;  // connections the worker serves now
    CounterSet<CloseReason> closed;
    CounterSet<Verb> requests;
    CounterSet<ReplyType> replies;
    CounterSet<FailedReason> failed;
    Counter transactions_begun;
    Counter transactions_committed;
    CounterSet<RollbackCause> rolled_back;
    Gauge waiting;  // requests waiting for a table now
    SecondsHistogram wait_seconds{SECONDS_BOUNDS};
    Gauge buffer_bytes;  // the connections' buffers and operand stacks
};

// What the acceptor counts: its thread is the only writer.
struct AcceptMetrics {
    Counter accepted;
    Counter refused_cap;          // past the cap on connections
    Counter refused_descriptors;  // out of file descriptors
};

class Exposition;

// Writes the families of connections, requests, replies, transactions and
// waits, each summed over the workers' figures.
void write_connection_metrics(Exposition &page,
                              const std::vector<const ConnectionMetrics *> &workers);
