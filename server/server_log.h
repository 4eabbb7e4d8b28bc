// ServerLog: table_server's log on standard error.
//
// One line when the server starts and one when it stops; refusals (of
// connections, for the cap or a shortage of descriptors, and of writes, for
// the memory cap) are counted and reported at most once a second with their
// count, so that a flood of them cannot flood the log; so are the failures
// of the table store past the first of each second. With verbose, one line
// per connection opened and closed. Standard output is never written here.
//
// Threads: any thread may call any operation; each line is one fprintf.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// "1 thing" or "N things", as the log counts.
std::string count_of(std::uint64_t count, const char *thing);

class ServerLog {
  public:
    explicit ServerLog(bool verbose) : m_verbose(verbose) {}

    // "table_server: " followed by text and a newline.
    void line(const std::string &text);

    // Counts one refused connection.
    void refused_for_cap() { m_refused_cap.fetch_add(1, std::memory_order_relaxed); }
    void refused_for_descriptors() {
        m_refused_descriptors.fetch_add(1, std::memory_order_relaxed);
    }
    // Writes the table store's line about a failure of its file, unless one
    // was written less than a second ago; then counts it for report_refusals.
    void store_failure(const std::string &text);

    // Reports the refusals counted since the last report, each kind on its own
    // line, with refused_writes the count of writes refused since then, and
    // the store failures held back. Call about once a second, from one thread.
    void report_refusals(std::uint64_t refused_writes);

    // With verbose only: the connection id was opened on socket fd, or closed.
    // The peer is looked up here, so that a quiet server does not pay for it
    // on every accept.
    void opened(std::uint64_t id, int fd);
    void closed(std::uint64_t id);

  private:
    const bool m_verbose;
    std::atomic<std::uint64_t> m_refused_cap{0};
    std::atomic<std::uint64_t> m_refused_descriptors{0};
    std::mutex m_store_mutex;  // guards the two below
    std::chrono::steady_clock::time_point m_store_logged{};
    std::uint64_t m_store_failures_held = 0;
};
