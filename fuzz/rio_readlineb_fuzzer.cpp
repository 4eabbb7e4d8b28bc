// Reads lines with rio_readlineb from a descriptor that delivers the fuzzer's bytes in chunks of
// the fuzzer's choosing, with line limits of its choosing. Whatever the chunking and the limits,
// the lines handed out, concatenated, are exactly the bytes fed in, and each call keeps to its
// contract: at most maxlen - 1 characters, a NUL after them, a newline only as the last one.
//
// A SOCK_SEQPACKET socket pair keeps the chunk boundaries: every read returns at most one packet,
// so each refill of the buffer sees exactly one chunk. All chunks are queued before reading, so
// the harness needs no second thread.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_message.h"
#include "sysutil.h"

namespace {

// Few enough packets that they all fit in the socket's send buffer at once.
constexpr std::size_t MAX_CHUNKS = 64;
constexpr std::size_t MAX_CHUNK = RIO_BUFFER_SIZE;
constexpr std::size_t MAX_LINE_LIMIT = 3 * MAX_CHUNK;

struct Feed {
    std::vector<std::string> chunks;
    std::vector<std::size_t> limits;
    std::string bytes;
};

Feed plan(FuzzedDataProvider &provider) {
    Feed feed;
    const std::size_t limit_count = provider.ConsumeIntegralInRange<std::size_t>(1, 8);
    for (std::size_t i = 0; i < limit_count; ++i) {
        // Mostly short limits so lines are cut often; now and then one past the buffer's size.
        feed.limits.push_back(
            provider.ConsumeBool()
                ? provider.ConsumeIntegralInRange<std::size_t>(1, 40)
                : provider.ConsumeIntegralInRange<std::size_t>(1, MAX_LINE_LIMIT));
    }
    if (feed.limits.back() == 1) {
        feed.limits.push_back(2);  // a limit of 1 reads nothing; one above it keeps reading going
    }
    while (provider.remaining_bytes() > 0) {
        std::string chunk;
        if (feed.chunks.size() + 1 == MAX_CHUNKS) {
            chunk = provider.ConsumeRemainingBytesAsString();
        } else {
            const std::size_t length = provider.ConsumeIntegralInRange<std::size_t>(1, MAX_CHUNK);
            chunk = provider.ConsumeBytesAsString(length);
        }
        if (chunk.empty()) {
            break;
        }
        if (chunk.size() > MAX_CHUNK) {
            chunk.resize(MAX_CHUNK);
        }
        feed.bytes += chunk;
        feed.chunks.push_back(chunk);
    }
    return feed;
}

// Owns the two ends of the socket pair.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { fuzz_check(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0, "socketpair", ""); }
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const Feed feed = plan(provider);
    const std::string input(reinterpret_cast<const char *>(data), size);

    SocketPair pair;
    for (const std::string &chunk : feed.chunks) {
        fuzz_check(
            write(pair.fds[1], chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()),
            "queue one chunk", input);
    }
    close(pair.fds[1]);
    pair.fds[1] = -1;

    static rio_buffer buffer;
    rio_attach(&buffer, pair.fds[0]);
    std::vector<char> line(MAX_LINE_LIMIT + 1);
    std::string received;
    for (std::size_t call = 0;; ++call) {
        const std::size_t maxlen = feed.limits[call % feed.limits.size()];
        std::memset(line.data(), 'x', maxlen + 1);
        const ssize_t n = rio_readlineb(&buffer, line.data(), maxlen);
        fuzz_check(n >= 0 && static_cast<std::size_t>(n) < maxlen, "count within the limit", input);
        fuzz_check(n > 0 || maxlen == 1 || received == feed.bytes, "end of file only at the end",
                   input);
        const bool nothing_written = n == 0 && maxlen > 1;
        fuzz_check(nothing_written ? line[0] == 'x' : line[n] == '\0',
                   "NUL after the characters, nothing at end of file", input);
        const std::string piece(line.data(), static_cast<std::size_t>(n));
        const std::size_t newline = piece.find('\n');
        fuzz_check(newline == std::string::npos || newline + 1 == piece.size(),
                   "a newline only as the last character", input);
        fuzz_check(newline != std::string::npos || static_cast<std::size_t>(n) + 1 == maxlen ||
                       received.size() + piece.size() == feed.bytes.size(),
                   "a short piece ends in a newline unless at end of file", input);
        received += piece;
        if (nothing_written) {
            break;
        }
        fuzz_check(call <= (feed.bytes.size() + 1) * feed.limits.size(), "reading makes progress",
                   input);
    }
    fuzz_check(received == feed.bytes, "lines concatenated equal the bytes fed in", input);
    fuzz_check(rio_readlineb(&buffer, line.data(), 2) == 0, "end of file again", input);
    return 0;
}
