/*
 * Classifies request and reply lines for counting, and writes the workers' summed figures to a
 * page as metric families. The classifiers compare the beginning of a line with constant tables
 * and fall back to a catch-all value; a rollback's cause is derived from the reason in the FAILED
 * line. Enumerators index both the counter sets and the name tables, so each table must keep the
 * order of its enum. For a scrape, write_connection_metrics() goes through the workers for each
 * family and only reads.
 */
#include "connection_metrics.h"

#include <iterator>

#include "exposition.h"

namespace {

// Taking the array by reference keeps its length in the type, so the assertion can check it at
// compile time. It catches a missing name, not two swapped ones. The key must be a real value:
// count_ would index one past the end.
template <class Enum, std::size_t N>
const char *name_in(const char *const (&names)[N], Enum key) {
    static_assert(N == size_of<Enum>(), "a name for each value");
    return names[static_cast<std::size_t>(key)];
}

// CloseReason::idle_timeout is 3 and so finds "idle timeout". The texts become label values, so
// changing one starts a new time series in Prometheus.
const char *const CLOSE_REASONS[] = {"bye",          "peer closed",    "reset",
                                     "idle timeout", "hold timeout",   "bad line",
                                     "server stop",  "internal error", "store failure"};
const char *const ROLLBACK_CAUSES[] = {"client",        "idle timer",  "hold timer",
                                       "deadlock",      "disconnect",  "store failure",
                                       "out of memory", "server stop", "internal error"};
// Views of literals, so that a request's keyword is compared without a strlen
// and each name ends in a NUL.
constexpr std::string_view VERBS[] = {"LOGIN", "CREATE", "PUSH",   "POP", "TOP",
                                      "GET",   "SET",    "ADD",    "SUB", "MUL",
                                      "DIV",   "BEGIN",  "COMMIT", "BYE", "other"};
static_assert(std::size(VERBS) == size_of<Verb>(), "a name for each verb");

const char *const REPLY_TYPES[] = {"OK", "DATA", "FAILED", "ERROR"};
const char *const FAILED_REASONS[] = {
    "no_such_table", "no_such_key",          "table_exists", "out_of_memory",
    "stack_full",    "stack_empty",          "deadlock",     "busy",
    "store",         "value_cannot_be_sent", "arithmetic",   "other"};

// The FAILED texts, by their beginnings, as the sessions and stores give them.
struct FailedText {
    std::string_view prefix;
    FailedReason reason;
};
// The first match wins, so a text must stand before any shorter prefix of it: "store busy" gives
// busy only because it comes before "store ".
const FailedText FAILED_TEXTS[] = {
    {"no such table ", FailedReason::no_such_table},
    {"Key ", FailedReason::no_such_key},
    {"table exists", FailedReason::table_exists},
    {"out of memory", FailedReason::out_of_memory},
    {"stack is full", FailedReason::stack_full},
    {"stack is empty", FailedReason::stack_empty},
    {"deadlock on table ", FailedReason::deadlock},
    {"store busy", FailedReason::busy},
    {"timed out waiting for table ", FailedReason::busy},
    {"the table store ", FailedReason::store},
    {"store ", FailedReason::store},
    {"stored value cannot be sent", FailedReason::value_cannot_be_sent},
    {"need two values", FailedReason::arithmetic},
    {"not an integer", FailedReason::arithmetic},
    {"division by zero", FailedReason::arithmetic},
    {"integer overflow", FailedReason::arithmetic},
};

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr() stops at the end of the text, so a text shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

// The text between the quotes of a FAILED line.
std::string_view failed_text(std::string_view line) {
    constexpr std::string_view HEAD = "FAILED \"";
    // The view runs on through the closing quote and the newline, which does no harm to a
    // comparison of beginnings. A line that is not FAILED gives an empty view, which matches no
    // prefix and ends as other.
    return starts_with(line, HEAD) ? line.substr(HEAD.size()) : std::string_view();
}

}  // namespace

const char *close_reason_name(CloseReason reason) { return name_in(CLOSE_REASONS, reason); }
const char *rollback_cause_name(RollbackCause cause) { return name_in(ROLLBACK_CAUSES, cause); }
const char *verb_name(Verb verb) { return VERBS[static_cast<std::size_t>(verb)].data(); }
const char *reply_type_name(ReplyType type) { return name_in(REPLY_TYPES, type); }
const char *failed_reason_name(FailedReason reason) { return name_in(FAILED_REASONS, reason); }

Verb request_verb(std::string_view line) {
    // Runs for every request: looks at no more than the longest keyword and
    // the byte after it.
    constexpr std::size_t LONGEST = 6;
    std::size_t length = 0;
    // The length can reach LONGEST + 1, and that extra byte tells a longer word from a keyword:
    // "COMMIT\n" stops at 6 and matches, "COMMITS" reaches 7 and matches nothing.
    while (length < line.size() && length <= LONGEST && line[length] != ' ' &&
           line[length] != '\n' && line[length] != '\r') {
        ++length;
    }
    const std::string_view keyword = line.substr(0, length);
    // Ends before "other", which is a label and not a keyword. An empty line or a keyword in lower
    // case matches nothing and is counted as other too.
    for (std::size_t i = 0; i < static_cast<std::size_t>(Verb::other); ++i) {
        if (keyword == VERBS[i]) {
            return static_cast<Verb>(i);
        }
    }
    return Verb::other;
}

FailedReason failed_reason(std::string_view line) {
    const std::string_view text = failed_text(line);
    for (const FailedText &known : FAILED_TEXTS) {
        if (starts_with(text, known.prefix)) {
            return known.reason;
        }
    }
    return FailedReason::other;
}

RollbackCause rollback_cause(std::string_view failed_line) {
    switch (failed_reason(failed_line)) {
        case FailedReason::deadlock:
            return RollbackCause::deadlock;
        case FailedReason::out_of_memory:
            return RollbackCause::out_of_memory;
        // Any other reason, even an unrecognised text, is put down to the store. The timers, a
        // disconnect and the remaining causes are never returned here.
        default:
            return RollbackCause::store_failure;
    }
}

namespace {

using Workers = std::vector<const ConnectionMetrics *>;

// The figure must return a reference: a Counter holds an atomic and cannot be copied, which is why
// the lambdas passed in spell out their return type.
template <class Figure>
std::uint64_t total(const Workers &workers, Figure figure) {
    std::uint64_t sum = 0;
    for (const ConnectionMetrics *worker : workers) {
        sum += figure(*worker).value();
    }
    return sum;
}

// Signed, because one worker's gauge may be below zero: 5 on one and -2 on another make 3.
std::int64_t level(const Workers &workers, const Gauge ConnectionMetrics::*gauge) {
    std::int64_t sum = 0;
    for (const ConnectionMetrics *worker : workers) {
        sum += (worker->*gauge).value();
    }
    return sum;
}

// A counter family with one sample per value of Enum, labelled label="name".
template <class Enum>
void by_label(Exposition &page, const Workers &workers, const std::string &name,
              const std::string &help, const std::string &label,
              const CounterSet<Enum> ConnectionMetrics::*set, const char *(*name_of)(Enum)) {
    page.family(name, Exposition::Type::counter, help);
    // A value that was never counted still gets its sample, at zero, so its series exists before
    // the first event. count_ is left out, as it has no name.
    for (std::size_t i = 0; i < size_of<Enum>(); ++i) {
        const Enum key = static_cast<Enum>(i);
        page.sample(name, {{label, name_of(key)}},
                    total(workers, [&](const ConnectionMetrics &m) -> const Counter & {
                        return (m.*set)[key];
                    }));
    }
}

void gauge(Exposition &page, const Workers &workers, const std::string &name,
           const std::string &help, const Gauge ConnectionMetrics::*figure) {
    page.family(name, Exposition::Type::gauge, help);
    page.sample(name, {}, level(workers, figure));
}

void counter(Exposition &page, const Workers &workers, const std::string &name,
             const std::string &help, const Counter ConnectionMetrics::*figure) {
    page.family(name, Exposition::Type::counter, help);
    page.sample(name, {}, total(workers, [&](const ConnectionMetrics &m) -> const Counter & {
                    return m.*figure;
                }));
}

}  // namespace

// Workers go on counting while this reads, so the families are not a snapshot of one instant: a
// reply may be in one total and not yet in a related one.
void write_connection_metrics(Exposition &page, const Workers &workers) {
    gauge(page, workers, "tablekit_connections_open", "Client connections open now.",
          &ConnectionMetrics::open);
    by_label(page, workers, "tablekit_connections_closed_total",
             "Client connections closed, by why they ended.", "reason", &ConnectionMetrics::closed,
             close_reason_name);
    by_label(page, workers, "tablekit_requests_total", "Requests handled, by verb.", "verb",
             &ConnectionMetrics::requests, verb_name);
    by_label(page, workers, "tablekit_replies_total", "Replies sent, by type.", "type",
             &ConnectionMetrics::replies, reply_type_name);
    by_label(page, workers, "tablekit_failed_replies_total", "FAILED replies, by reason.", "reason",
             &ConnectionMetrics::failed, failed_reason_name);
    counter(page, workers, "tablekit_transactions_begun_total", "Transactions begun.",
            &ConnectionMetrics::transactions_begun);
    counter(page, workers, "tablekit_transactions_committed_total", "Transactions committed.",
            &ConnectionMetrics::transactions_committed);
    by_label(page, workers, "tablekit_transactions_rolled_back_total",
             "Transactions rolled back, by cause.", "cause", &ConnectionMetrics::rolled_back,
             rollback_cause_name);
    gauge(page, workers, "tablekit_table_waits", "Requests waiting for a table now.",
          &ConnectionMetrics::waiting);
    page.histogram<SECONDS_BOUNDS.size()>(
        "tablekit_table_wait_seconds", "How long a request waited for its table.", [&](auto use) {
            // histogram() calls this lambda once and passes its own accumulator as use, so all
            // workers are added up before a line is written. Without workers the +Inf bucket, the
            // sum and the count are written as zero.
            for (const ConnectionMetrics *worker : workers) {
                use(worker->wait_seconds);
            }
        });
    gauge(page, workers, "tablekit_connection_memory_bytes",
          "Memory of the connections: their buffers and operand stacks.",
          &ConnectionMetrics::buffer_bytes);
}
