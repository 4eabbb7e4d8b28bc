/*
 * Writes the server's log lines to standard error and keeps floods of trouble short. Refusals are
 * only counted when they happen, and report_refusals() turns the counts into lines; a store
 * failure is written at once if none was in the past second, otherwise counted too. Both paths end
 * in line().
 */
#include "server_log.h"

#include <cstdio>
#include <utility>

#include "listener.h"

std::string count_of(std::uint64_t count, const char *thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

void ServerLog::line(const std::string &text) {
    std::fprintf(stderr, "table_server: %s\n", text.c_str());
}

void ServerLog::store_failure(const std::string &text) {
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> guard(m_store_mutex);
        // The zero time point means that no failure was written yet, so the first is never held
        // back. Failures at 0.0, 0.4 and 1.2 seconds write two lines and hold one.
        if (m_store_logged != std::chrono::steady_clock::time_point{} &&
            now - m_store_logged < std::chrono::seconds(1)) {
            ++m_store_failures_held;
            return;
        }
        m_store_logged = now;
    }
    line(text);
}

void ServerLog::report_refusals(std::uint64_t refused_writes) {
    // exchange() reads and clears in one step, so a refusal counted meanwhile lands in the next
    // report.
    const std::uint64_t cap = m_refused_cap.exchange(0, std::memory_order_relaxed);
    const std::uint64_t descriptors = m_refused_descriptors.exchange(0, std::memory_order_relaxed);
    if (cap != 0) {
        line("refused " + count_of(cap, "connection") + ": too many connections");
    }
    if (descriptors != 0) {
        line("refused " + count_of(descriptors, "connection") + ": out of file descriptors");
    }
    if (refused_writes != 0) {
        line("refused " + count_of(refused_writes, "write") + ": out of memory for tables");
    }
    std::uint64_t store_failures = 0;
    {
        std::lock_guard<std::mutex> guard(m_store_mutex);
        std::swap(store_failures, m_store_failures_held);
    }
    if (store_failures != 0) {
        line(count_of(store_failures, "more failure") + " of the table store");
    }
}

void ServerLog::opened(std::uint64_t id, int fd) {
    if (m_verbose) {
        line("connection " + std::to_string(id) + " opened from " + peer_endpoint(fd));
    }
}

void ServerLog::closed(std::uint64_t id) {
    if (m_verbose) {
        line("connection " + std::to_string(id) + " closed");
    }
}
