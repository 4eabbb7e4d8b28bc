/*
 * Logging threads build a line, stamp it and append it to m_pending under m_mutex; the writer
 * thread swaps that buffer out and writes it with the lock released. m_logged and m_done count
 * lines in and through, which is how flush() knows when to return. Stopping sets a flag under the
 * lock and signals an eventfd, because the writer may be asleep either on m_queued or in poll().
 * Repeated events are held as counters and become lines only when a report function is called.
 */
#include "server_log.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t MS_PER_DAY = 86400000;

// Writes value at out as exactly width decimal digits.
void put_digits(char *out, std::uint64_t value, int width) {
    // Fills from the right, so short values get leading zeros (7 in width 3 gives "007") and
    // digits beyond width are lost.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// A whole decimal number that ends at end, or false.
bool parse_decimal(const char *text, char end, std::uint64_t &number, const char *&after) {
    // strtoull alone would also take leading spaces and a sign, turning "-1" into a huge number.
    if (*text < '0' || *text > '9') {
        return false;
    }
    char *stop = nullptr;
    // strtoull reports overflow through errno but leaves it untouched on success, so an old error
    // must be cleared first.
    errno = 0;
    number = std::strtoull(text, &stop, 10);
    after = stop;
    return errno == 0 && *stop == end;
}

// The wait for poll() until give_up; -1 (for ever) before the stop.
int poll_limit_ms(Clock::time_point give_up) {
    if (give_up == Clock::time_point::max()) {
        return -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    // The cast drops the fraction, so 1 is added: with 0.4 ms left poll() waits 1 ms instead of
    // spinning on 0. A limit already past gives 0, never a negative value that would mean waiting
    // for ever.
    return static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
}

// The reader gets READER_WAIT from the moment the writer first learns of the stop.
void begin_giving_up(Clock::time_point &give_up) {
    // Only the first call sets the limit, so all batches written after the stop share one
    // READER_WAIT.
    if (give_up == Clock::time_point::max()) {
        give_up = Clock::now() + ServerLog::READER_WAIT;
    }
}

}  // namespace

// Only an "s" is added, so thing needs a regular plural; 0 gives "0 writes".
std::string count_of(std::uint64_t count, const char *thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

void format_log_time(std::chrono::system_clock::time_point when, char *out) {
    const std::int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::int64_t days = ms / MS_PER_DAY;
    std::int64_t in_day = ms % MS_PER_DAY;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms
    // becomes day -1 and 86399999 ms into it.
    if (in_day < 0) {
        in_day += MS_PER_DAY;
        --days;
    }
    // The civil date of a day count, in the proleptic Gregorian calendar,
    // with eras of 400 years that begin on 1 March (H. Hinnant's algorithm).
    days += 719468;
    // Subtracting 146096 first makes the division round down for negative days: -1 gives era -1,
    // not 0. of_era thus stays within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto of_era = static_cast<std::uint64_t>(days - era * 146097);
    // The corrections take out leap days so that the last day of a leap year stays in its year:
    // day 1460 gives (1460 - 1) / 365 = 3, not 4.
    const std::uint64_t year_of_era =
        (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const std::uint64_t of_year =
        of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March, which puts the leap day at the end of the year. For 1970-01-01,
    // of_year is 306: shifted_month is 1532 / 153 = 10, day is 306 - 306 + 1 = 1, and month is 10
    // - 9 = 1, which belongs to the next calendar year.
    const std::uint64_t shifted_month = (5 * of_year + 2) / 153;
    const std::uint64_t day = of_year - (153 * shifted_month + 2) / 5 + 1;
    const std::uint64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    year = std::min<std::int64_t>(std::max<std::int64_t>(year, 0), 9999);

    const auto time = static_cast<std::uint64_t>(in_day);
    // Copies exactly the 25 characters without the terminating null, which would overwrite the
    // first character after the time.
    std::memcpy(out, "0000-00-00T00:00:00.000Z ", LOG_TIME_BYTES);
    put_digits(out, static_cast<std::uint64_t>(year), 4);
    put_digits(out + 5, month, 2);
    put_digits(out + 8, day, 2);
    put_digits(out + 11, time / 3600000, 2);
    put_digits(out + 14, time / 60000 % 60, 2);
    put_digits(out + 17, time / 1000 % 60, 2);
    put_digits(out + 20, time % 1000, 3);
}

bool is_journal_stream(int fd, const char *journal_stream) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    const char *after = nullptr;
    // The order matters: after points at the colon only once the first number has parsed, and only
    // then may it be stepped over.
    if (journal_stream == nullptr || !parse_decimal(journal_stream, ':', device, after) ||
        !parse_decimal(after + 1, '\0', inode, after)) {
        return false;
    }
    struct stat status {};
    return fstat(fd, &status) == 0 && static_cast<std::uint64_t>(status.st_dev) == device &&
           static_cast<std::uint64_t>(status.st_ino) == inode;
}

ServerLog::ServerLog(bool verbose, int fd)
    : m_verbose(verbose),
      m_fd(fd),
      m_journal(is_journal_stream(fd, std::getenv("JOURNAL_STREAM"))) {}

ServerLog::~ServerLog() { stop(); }

bool ServerLog::start() {
    // Made before the thread, which reads m_stop_event without a lock.
    m_stop_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stop_event < 0) {
        line(std::string("cannot start the log: eventfd: ") + std::strerror(errno),
             LogLevel::error);
        return false;
    }
    // The stop signals belong to the acceptor's signalfd, whenever the log
    // starts, and a SIGPIPE from a reader that went away must not end the
    // process.
    sigset_t all_signals;
    sigset_t previous;
    sigfillset(&all_signals);
    // A new thread inherits its creator's mask, so blocking here leaves no moment in which the
    // writer could take a signal.
    pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
    std::string error;
    try {
        m_writer = std::thread(&ServerLog::write_queued, this);
    } catch (const std::system_error &e) {
        error = e.what();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // When the constructor threw, m_writer is still empty; the eventfd stays open until stop()
    // closes it.
    if (!m_writer.joinable()) {
        line("cannot start the log: " + error, LogLevel::error);
        return false;
    }
    return true;
}

void ServerLog::flush() {
    if (!m_writer.joinable()) {
        return;
    }
    MutexLock lock(m_mutex);
    const auto give_up = Clock::now() + READER_WAIT;
    // The target is fixed here, so lines that other threads log meanwhile do not prolong the wait.
    // m_done also passes dropped lines and batches lost to a write error, so these do not hold
    // flush() up.
    const std::uint64_t logged = m_logged;
    while (m_done < logged && m_written.wait_until(m_mutex, give_up)) {
    }
}

void ServerLog::stop() {
    {
        MutexLock guard(m_mutex);
        if (m_stopping) {
            return;
        }
        // Set under the mutex, so the writer cannot miss it between testing the flag and going to
        // sleep.
        m_stopping = true;
    }
    m_queued.notify_one();
    if (m_writer.joinable()) {
        // Wakes the writer from its wait for the reader, to bound that wait.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t signalled = write(m_stop_event, &one, sizeof one);
        m_writer.join();
    } else {
        // With m_stopping set this never sleeps on m_queued, and the time limit is set before the
        // first poll(), which therefore leaves out the event that may not exist.
        write_queued();
    }
    // Closed only after the join, since the writer polls it until it ends.
    if (m_stop_event >= 0) {
        close(m_stop_event);
        m_stop_event = -1;
    }
}

std::string ServerLog::whole_line(const std::string &text, LogLevel level) const {
    std::string whole;
    whole.reserve(LOG_TIME_BYTES + 16 + text.size());
    if (m_journal) {
        whole += '<';
        whole += std::to_string(static_cast<int>(level));
        whole += '>';
    } else {
        // Blanks hold the place of the time, which stamp() overwrites, so the line can be built
        // before the lock is taken.
        whole.assign(LOG_TIME_BYTES, ' ');
    }
    whole += "table_server: ";
    whole += text;
    whole += '\n';
    return whole;
}

void ServerLog::stamp(std::string &whole) const {
    if (!m_journal) {
        format_log_time(std::chrono::system_clock::now(), &whole[0]);
    }
}

void ServerLog::line(const std::string &text, LogLevel level) {
    std::string whole = whole_line(text, level);
    {
        MutexLock guard(m_mutex);
        stamp(whole);
        ++m_logged;
        // Once one line is dropped, so is every later one until the writer
        // takes the queue, so that the count stands where they would have.
        if (m_dropped != 0 || m_pending.size() + whole.size() > MAX_QUEUED_BYTES) {
            // With 65500 bytes waiting, a 100-byte line passes the limit of 65536 and is dropped;
            // a 20-byte line after it would fit but is dropped too.
            ++m_dropped;
        } else {
            m_pending += whole;
        }
    }
    m_queued.notify_one();
}

std::uint64_t ServerLog::take_batch(std::string &batch) {
    batch.clear();
    // The swap keeps the lock short: no text is copied, and the queue goes on with the emptied
    // buffer of the previous batch.
    std::swap(batch, m_pending);
    if (m_dropped != 0) {
        std::string dropped =
            whole_line(count_of(m_dropped, "log line") + " dropped", LogLevel::warning);
        // This line carries the time the batch is taken, not that of the first loss, and is not
        // counted in m_logged.
        stamp(dropped);
        batch += dropped;
        m_dropped = 0;
    }
    return m_logged;
}

void ServerLog::write_queued() {
    std::string batch;
    auto give_up = Clock::time_point::max();
    MutexLock lock(m_mutex);
    for (;;) {
        // m_dropped is tested as well because a single line longer than MAX_QUEUED_BYTES leaves
        // m_pending empty yet has to be reported.
        while (m_pending.empty() && m_dropped == 0 && !m_stopping) {
            m_queued.wait(m_mutex);
        }
        if (m_stopping) {
            begin_giving_up(give_up);
        }
        const std::uint64_t taken = take_batch(batch);
        // Only a stop can get here with nothing to write, so an empty batch means the queue is
        // drained.
        if (batch.empty()) {
            return;
        }
        // Unlocked while writing, so that line() never waits for the reader of the log.
        lock.unlock();
        const bool in_time = write_all(batch, give_up);
        lock.lock();
        // Updated and announced even when the batch was given up, before the return below, so that
        // flush() wakes.
        m_done = taken;
        m_written.notify_all();
        if (!in_time) {
            return;
        }
    }
}

bool ServerLog::write_all(const std::string &text, Clock::time_point &give_up) const {
    std::size_t done = 0;
    while (done < text.size()) {
        // Up to PIPE_BUF bytes fit in a pipe that poll() finds writable, so
        // the write itself never waits there; poll() does, and the stop can
        // bound that wait. Once the stop is seen, its event is left out.
        pollfd ready[2] = {{m_fd, POLLOUT, 0}, {m_stop_event, POLLIN, 0}};
        const bool stop_seen = give_up != Clock::time_point::max();
        // The stop event is never read and stays readable, so polling it again after the stop
        // would return at once and spin.
        const int polled = poll(ready, stop_seen ? 1 : 2, poll_limit_ms(give_up));
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;  // the batch is lost, as on a failed write
        }
        if ((ready[1].revents & POLLIN) != 0) {
            begin_giving_up(give_up);
        }
        // Either the wait ran out or only the stop event woke it; in the second case the loop
        // polls again, now with a limit.
        if (ready[0].revents == 0) {
            if (Clock::now() >= give_up) {
                return false;
            }
            continue;
        }
        if ((ready[0].revents & POLLNVAL) != 0) {
            // True means that the batch is finished with, not that it was written; only a passed
            // time limit gives false and ends the writer.
            return true;
        }
        // With a PIPE_BUF of 4096, 10000 bytes go out as 4096, 4096 and 1808, with a poll() before
        // each.
        const std::size_t piece = std::min<std::size_t>(PIPE_BUF, text.size() - done);
        const ssize_t written = write(m_fd, text.data() + done, piece);
        if (written > 0) {
            done += static_cast<std::size_t>(written);
        } else if (errno != EINTR && errno != EAGAIN) {
            // A reader that went away (EPIPE) or a failing device: nothing
            // can be written there, and the server goes on without its log.
            return true;
        }
    }
    return true;
}

void ServerLog::store_failure(const std::string &text, LogLevel level) {
    {
        const auto now = std::chrono::steady_clock::now();
        MutexLock guard(m_store_mutex);
        // The default time point means that nothing was logged yet; without this test a clock that
        // started less than a second ago would hold back the first failure.
        if (m_store_logged != std::chrono::steady_clock::time_point{} &&
            now - m_store_logged < std::chrono::seconds(1)) {
            ++m_store_failures_held;
            return;
        }
        // Held failures do not move this time, so a steady stream of them still gets a line about
        // once a second.
        m_store_logged = now;
    }
    // Called after m_store_mutex is released, so the two mutexes are never held together.
    line(text, level);
}

void ServerLog::report_refusals(std::uint64_t refused_writes) {
    // Reading and zeroing in one step means that a refusal counted at the same moment falls into
    // this report or the next, never both or neither.
    const std::uint64_t cap = m_refused_cap.exchange(0, std::memory_order_relaxed);
    const std::uint64_t descriptors = m_refused_descriptors.exchange(0, std::memory_order_relaxed);
    if (cap != 0) {
        line("refused " + count_of(cap, "connection") + ": too many connections",
             LogLevel::warning);
    }
    if (descriptors != 0) {
        line("refused " + count_of(descriptors, "connection") + ": out of file descriptors",
             LogLevel::warning);
    }
    if (refused_writes != 0) {
        line("refused " + count_of(refused_writes, "write") + ": out of memory for tables",
             LogLevel::warning);
    }
    std::uint64_t store_failures = 0;
    {
        MutexLock guard(m_store_mutex);
        std::swap(store_failures, m_store_failures_held);
    }
    if (store_failures != 0) {
        line(count_of(store_failures, "more failure") + " of the table store", LogLevel::error);
    }
}

void ServerLog::report_rollbacks(std::uint64_t count, const char *cause) {
    if (count != 0) {
        line("rolled back " + count_of(count, "transaction") + ": " + cause, LogLevel::warning);
    }
}

void ServerLog::opened(std::uint64_t id, int fd) {
    if (m_verbose) {
        line("connection " + std::to_string(id) + " opened from " + peer_endpoint(fd),
             LogLevel::info);
    }
}

void ServerLog::closed(std::uint64_t id, const char *reason) {
    if (m_verbose) {
        // reason is appended as a C string, so it must not be null.
        line("connection " + std::to_string(id) + " closed: " + reason, LogLevel::info);
    }
}
