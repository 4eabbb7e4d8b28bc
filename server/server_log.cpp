#include "server_log.h"

#include <cstdio>

#include "listener.h"

namespace {

std::string count_of(std::uint64_t count, const char *thing) {
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

}  // namespace

void ServerLog::line(const std::string &text) {
    std::fprintf(stderr, "table_server: %s\n", text.c_str());
}

void ServerLog::report_refusals(std::uint64_t refused_writes) {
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
