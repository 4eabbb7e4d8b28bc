/*
 * Passes PostgreSQL's protocol between clients and the server one whole message at a time, and
 * cuts a connection at a chosen COMMIT. A single thread runs the poll loop and owns every Pair;
 * what it reads goes to from_client or from_server, which keep partial messages back, inspect
 * whole ones and forward them. The test's thread and the relay's meet in State, under its mutex. A
 * test arms a loss with lose_next(), lets the program commit, then calls wait_until_lost(), which
 * mark_lost() wakes.
 */
#include "pg_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <set>
#include <stdexcept>
#include <vector>

namespace tablekit_test {
namespace {

[[noreturn]] void throw_errno(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// The most significant byte comes first: 00 00 01 02 gives 258. Without the cast, a byte from 0x80
// up could be sign-extended and overwrite the higher bits. The caller must know that four bytes
// are there.
std::uint32_t big_endian_32(const std::string &bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The NUL-ended string of a message's body at offset at; at moves past it.
std::string c_string(const std::string &message, std::size_t &at) {
    const std::size_t end = message.find('\0', at);
    // A string without an end yields an empty result and leaves at where it was.
    if (end == std::string::npos) return "";
    std::string text = message.substr(at, end - at);
    at = end + 1;
    return text;
}

bool send_all(int fd, const std::string &bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One client's connection and its own to PostgreSQL.
struct Pair {
    int client = -1;
    int server = -1;
    std::string from_client;  // bytes of a message not yet whole
    std::string from_server;
    bool started = false;                // the untyped startup message has passed
    std::set<std::string> commit_names;  // prepared statements that are COMMIT
    bool dropping = false;               // the client's bytes are dropped from now on
    std::uint64_t executes = 0;          // Execute messages passed on since the last Sync
    std::uint64_t completed = 0;         // completions passed back since the last ReadyForQuery
    bool closed = false;

    // The flag matters because a descriptor number closed twice may by then belong to another
    // connection. The Pair itself stays in the list until run() removes it after the round.
    void close_both() {
        if (closed) return;
        close(client);
        close(server);
        closed = true;
    }
};

// The next whole message of buffer, removed from it: typed (a type byte and
// a length that counts itself) or, with typed false, a startup message
// (length only). False when it has not all come yet.
bool take_message(std::string &buffer, bool typed, std::string &message) {
    // A typed message whose length field says 5 takes 6 bytes, as the type byte is not counted; a
    // startup message whose length says 8 takes 8.
    const std::size_t head = typed ? 1 : 0;
    if (buffer.size() < head + 4) return false;
    const std::size_t total = head + big_endian_32(buffer, head);
    if (buffer.size() < total) return false;
    message = buffer.substr(0, total);
    buffer.erase(0, total);
    return true;
}

}  // namespace

// armed returns to none only when the loss is complete, while lost stays true until the next
// lose_next(), so a wait that begins late still sees it.
struct PgRelay::State {
    std::mutex mutex;
    std::condition_variable changed;
    Loss armed = Loss::none;
    bool lost = false;
    Counts counts;

    // Called with the mutex held, once the armed loss has happened.
    void mark_lost(Pair &pair) {
        armed = Loss::none;
        lost = true;
        // The caller holds the mutex, so wait_until_lost() cannot return before both connections
        // are closed.
        pair.close_both();
        changed.notify_all();
    }
};

PgRelay::PgRelay(int target_port) : m_target_port(target_port), m_state(std::make_shared<State>()) {
    if (pipe2(m_wake, O_CLOEXEC) != 0) throw_errno("pipe2");
    m_listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) throw_errno("socket");
    // Port 0 lets the kernel pick a free port, which getsockname() then reports.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(m_listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(m_listen_fd, 64) != 0 ||
        getsockname(m_listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        throw_errno("relay listen");
    }
    m_port = ntohs(address.sin_port);
    // Started last, because run() uses the pipe and the listening socket at once.
    m_thread = std::thread([this] { run(); });
}

// Closing the write end raises a hang-up on the read end, which wakes poll(). The descriptors that
// the thread polls are closed only after the join, so their numbers cannot be reused while it
// still runs.
PgRelay::~PgRelay() {
    close(m_wake[1]);
    m_thread.join();
    close(m_wake[0]);
    close(m_listen_fd);
}

// With target port 5432 and relay port 40001, "host:5432/db" becomes
// "host:40001/db?sslmode=disable&gssencmode=disable". A URI that has options already gets these
// after an "&"; one without ":5432/" keeps its port.
std::string PgRelay::uri(const std::string &target_uri) const {
    std::string uri = target_uri;
    const std::string from = ":" + std::to_string(m_target_port) + "/";
    const std::size_t at = uri.find(from);
    if (at != std::string::npos) uri.replace(at, from.size(), ":" + std::to_string(m_port) + "/");
    uri += uri.find('?') == std::string::npos ? "?" : "&";
    return uri + "sslmode=disable&gssencmode=disable";
}

void PgRelay::lose_next(Loss loss) {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->armed = loss;
    // Cleared so that the next wait cannot answer for an earlier loss.
    m_state->lost = false;
}

bool PgRelay::wait_until_lost(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, limit, [this] { return m_state->lost; });
}

PgRelay::Counts PgRelay::counts() {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    return m_state->counts;
}

void PgRelay::run() {
    State &state = *m_state;
    std::list<Pair> pairs;
    // What the client sent, passed on message by message.
    const auto from_client = [&state](Pair &pair, const std::string &bytes) {
        // A read may end inside a message; the remainder waits here for the next read.
        pair.from_client += bytes;
        std::string out;
        std::string message;
        std::lock_guard<std::mutex> guard(state.mutex);
        while (take_message(pair.from_client, pair.started, message)) {
            const bool typed = pair.started;
            pair.started = true;
            if (pair.dropping) continue;
            const char type = typed ? message[0] : '\0';
            bool commit = false;
            // The body starts after one type byte and four length bytes.
            std::size_t at = 5;
            if (type == 'P') {
                ++state.counts.parses;
                const std::string name = c_string(message, at);
                // Parse carries the statement's name, then its text, and c_string() moves at from
                // one to the other. The text must equal COMMIT exactly.
                if (c_string(message, at) == "COMMIT") {
                    pair.commit_names.insert(name);
                    commit = true;
                }
            } else if (type == 'B') {
                c_string(message, at);  // the portal
                // Bind gives only the statement's name, so a COMMIT prepared earlier is recognised
                // by the names kept from Parse.
                commit = pair.commit_names.count(c_string(message, at)) != 0;
            } else if (type == 'S') {
                ++state.counts.syncs;
                pair.executes = 0;
            }
            if (commit && state.armed == Loss::commit) {
                // The Sync after this COMMIT is dropped as well, so executes keeps its count for
                // from_server to compare with.
                pair.dropping = true;
                continue;
            }
            if (type == 'E') ++pair.executes;
            out += message;
        }
        // This also runs when a COMMIT has just been dropped: the messages before it must still
        // reach PostgreSQL, because its replies to them lead from_server to close the pair.
        if (!send_all(pair.server, out)) pair.close_both();
    };
    // What PostgreSQL sent, passed back message by message.
    const auto from_server = [&state](Pair &pair, const std::string &bytes) {
        pair.from_server += bytes;
        std::string out;
        std::string message;
        std::lock_guard<std::mutex> guard(state.mutex);
        while (take_message(pair.from_server, true, message)) {
            std::size_t at = 5;
            // CommandComplete and EmptyQueryResponse each end one Execute.
            const bool completes = message[0] == 'C' || message[0] == 'I';
            if (message[0] == 'Z') pair.completed = 0;
            // The body of CommandComplete is the command's tag, so COMMIT here means that the
            // server has carried it out. Replies ahead of it are still delivered; this one is not.
            if (message[0] == 'C' && c_string(message, at) == "COMMIT" &&
                state.armed == Loss::commit_reply) {
                send_all(pair.client, out);
                state.mark_lost(pair);
                return;
            }
            out += message;
            if (completes) ++pair.completed;
            // If two Execute messages went through since the last Sync before the COMMIT was
            // dropped, the second completion makes completed 2 and ends the pair, after that reply
            // has been passed back.
            if (pair.dropping && pair.completed >= pair.executes) {
                send_all(pair.client, out);
                state.mark_lost(pair);
                return;
            }
        }
        if (!send_all(pair.client, out)) pair.close_both();
    };

    for (;;) {
        // Slots 0 and 1 are fixed; the first pair then has 2 and 3, the second 4 and 5. The loop
        // below must walk the pairs in this same order.
        std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listen_fd, POLLIN, 0}};
        for (Pair &pair : pairs) {
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({pair.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;  // the destructor closed the pipe
        std::size_t index = 2;
        for (Pair &pair : pairs) {
            for (const bool client : {true, false}) {
                const short events = fds[index++].revents;
                // index has moved on already, so a skipped socket does not shift the later ones.
                // The closed check is needed because handling the client may have closed the
                // server's descriptor too.
                if (events == 0 || pair.closed) continue;
                char buffer[65536];
                const ssize_t n = read(client ? pair.client : pair.server, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    pair.close_both();
                    continue;
                }
                const std::string bytes(buffer, static_cast<std::size_t>(n));
                if (client) {
                    from_client(pair, bytes);
                } else {
                    from_server(pair, bytes);
                }
            }
        }
        // Removal waits until here because closed pairs still have slots in fds during the loop.
        // New pairs join afterwards, as they have none yet.
        pairs.remove_if([](const Pair &pair) { return pair.closed; });
        if (fds[1].revents != 0) {
            const int client = accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in target = loopback(m_target_port);
            if (server < 0 ||
                connect(server, reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0) {
                close(client);
                if (server >= 0) close(server);
                continue;
            }
            Pair pair;
            pair.client = client;
            pair.server = server;
            pairs.push_back(std::move(pair));
        }
    }
    for (Pair &pair : pairs) pair.close_both();
}

}  // namespace tablekit_test
