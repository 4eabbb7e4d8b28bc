// log/: the server's log and the socket names it prints; uses the C library alone.
//
// ServerLog: table_server's log on standard error.
//
// One line when the server starts and one when it stops; refusals (of
// connections, for the cap or a shortage of descriptors, and of writes, for
// the memory cap) are counted and reported at most once a second with their
// count, so that a flood of them cannot flood the log; so are the failures
// of the table store past the first of each second, and the transactions
// that a timer or a deadlock rolled back. With verbose, one line per
// connection opened and closed, with why it closed. Standard output is never
// written here.
//
// A line is queued and written by a thread of the log's own, so that a reader
// of standard error that falls behind never holds up the thread that logs:
// while MAX_QUEUED_BYTES wait, further lines are dropped and counted, and
// once the queue has room again "table_server: N log lines dropped" takes
// their place. Lines keep the order in which they were logged.
//
// Each line begins with the UTC time at which it was logged, to the
// millisecond ("2026-12-25T16:40:01.123Z table_server: ..."), taken when it
// is queued, so that a writer held up by its reader does not shift it. When
// standard error is the journal (JOURNAL_STREAM names the file open on the
// log's descriptor, as systemd sets it), a line begins instead with the
// syslog priority of its level ("<3>table_server: ..."), and the journal
// adds the time.
//
// Threads: any thread may call line() and the operations that log;
// start(), flush() and stop() from the thread that owns the log.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "mutex.h"

// "1 thing" or "N things", as the log counts.
std::string count_of(std::uint64_t count, const char *thing);

// How much a line matters; its value is its syslog priority in the journal.
enum class LogLevel {
    error = 3,    // something failed: the server, a store, a start
    warning = 4,  // refusals, and lines lost or held back
    info = 6,     // the start, the stop, connections
};

// Bytes of the time that begins a line: "YYYY-MM-DDTHH:MM:SS.mmmZ ".
constexpr std::size_t LOG_TIME_BYTES = 25;

// Writes the time "YYYY-MM-DDTHH:MM:SS.mmmZ " (UTC, the millisecond cut
// down) at out, which has room for LOG_TIME_BYTES. Years outside 0 to 9999
// are clamped to them. Pure arithmetic, taking no lock of the C library.
void format_log_time(std::chrono::system_clock::time_point when, char *out);

// True when journal_stream, the value of JOURNAL_STREAM ("DEVICE:INODE" in
// decimal), names the file open on fd. False when it is null, malformed, or
// names another file, or when fd cannot be looked at.
bool is_journal_stream(int fd, const char *journal_stream);

class ServerLog {
  public:
    // The most text that waits to be written (about 700 lines on
    // connections), besides the batch that the writer is writing, which is
    // at most as much.
    static constexpr std::size_t MAX_QUEUED_BYTES = 64 * 1024;
    // The longest that flush() and stop() wait for the reader of the log.
    static constexpr std::chrono::milliseconds READER_WAIT{2000};

    // Writes on fd, which stays open and owned by the caller; in the
    // journal's form when the environment's JOURNAL_STREAM names fd (see
    // is_journal_stream). Nothing is written before start().
    explicit ServerLog(bool verbose, int fd = STDERR_FILENO);
    // Stops the log (see stop()).
    ~ServerLog();
    ServerLog(const ServerLog &) = delete;
    ServerLog &operator=(const ServerLog &) = delete;

    // Starts the writer, with every signal blocked in it. Returns false
    // after queueing a line on why it cannot, which stop() then writes.
    bool start();
    // Waits until every line logged so far is written, at most READER_WAIT.
    void flush() EXCLUDES(m_mutex);
    // Writes what is queued, waiting at most READER_WAIT for the reader, and
    // ends the writer; what is still queued then, and a line logged after
    // it, is not written. Without a writer (start() failed or was not
    // called) it writes on the calling thread. Later calls do nothing.
    void stop() EXCLUDES(m_mutex);

    // Queues the line's time (or in the journal, its level's priority),
    // "table_server: ", text and a newline.
    void line(const std::string &text, LogLevel level = LogLevel::info) EXCLUDES(m_mutex);

    // Counts one refused connection.
    void refused_for_cap() { m_refused_cap.fetch_add(1, std::memory_order_relaxed); }
    void refused_for_descriptors() {
        m_refused_descriptors.fetch_add(1, std::memory_order_relaxed);
    }
    // Writes the table store's line about a failure of its file, unless one
    // was written less than a second ago; then counts it for report_refusals.
    void store_failure(const std::string &text, LogLevel level = LogLevel::error);

    // Reports the refusals counted since the last report, each kind on its own
    // line, with refused_writes the count of writes refused since then, and
    // the store failures held back. Call about once a second, from one thread.
    void report_refusals(std::uint64_t refused_writes);

    // Reports count transactions rolled back for cause since the last
    // report, if any; call about once a second, as report_refusals.
    void report_rollbacks(std::uint64_t count, const char *cause);

    // With verbose only: the connection id was opened on socket fd, or closed
    // for reason ("connection 7 closed: idle timeout"). The peer is looked up
    // here, so that a quiet server does not pay for it on every accept.
    void opened(std::uint64_t id, int fd);
    void closed(std::uint64_t id, const char *reason);

  private:
    using Clock = std::chrono::steady_clock;

    // The writer: writes batches of queued lines until stopped and drained,
    // or until the reader kept it waiting past the stop's limit.
    void write_queued() EXCLUDES(m_mutex);
    // The whole line for text, with room left for its time at the start
    // unless the log is the journal's.
    std::string whole_line(const std::string &text, LogLevel level) const;
    // Gives a whole line its time, now; the caller holds m_mutex so that
    // the times of the queue never go back.
    void stamp(std::string &whole) const REQUIRES(m_mutex);
    // Takes the queued text into batch, followed by the count of lines
    // dropped, if any, and returns how many lines were logged until now.
    std::uint64_t take_batch(std::string &batch) REQUIRES(m_mutex);
    // Writes all of text on m_fd; false once give_up has passed. give_up is
    // set READER_WAIT ahead when the stop is first seen.
    bool write_all(const std::string &text, Clock::time_point &give_up) const;

    const bool m_verbose;
    const int m_fd;
    const bool m_journal;
    std::atomic<std::uint64_t> m_refused_cap{0};
    std::atomic<std::uint64_t> m_refused_descriptors{0};
    Mutex m_store_mutex;
    std::chrono::steady_clock::time_point m_store_logged GUARDED_BY(m_store_mutex){};
    std::uint64_t m_store_failures_held GUARDED_BY(m_store_mutex) = 0;

    std::thread m_writer;
    int m_stop_event = -1;              // an eventfd, readable once stop() was called
    CondVar m_queued;                   // text to write, or the stop
    CondVar m_written;                  // a batch written or given up
    Mutex m_mutex;
    std::string m_pending GUARDED_BY(m_mutex);        // whole lines, each with its newline
    std::uint64_t m_dropped GUARDED_BY(m_mutex) = 0;  // since the last batch was taken
    std::uint64_t m_logged GUARDED_BY(m_mutex) = 0;   // lines logged, dropped or not
    // Of those, lines the writer is through with.
    std::uint64_t m_done GUARDED_BY(m_mutex) = 0;
    bool m_stopping GUARDED_BY(m_mutex) = false;
};
