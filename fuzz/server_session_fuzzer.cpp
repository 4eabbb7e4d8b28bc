// Feeds an arbitrary byte stream to one server LocalSession, framed into requests by rio_readlineb
// exactly as the network layer frames a connection, on tables with a small memory budget.
// Nothing crashes; every request gets exactly one reply, a single valid OK, DATA, FAILED or ERROR
// line; only an undecodable request or BYE ends the session; a lone session waits for nobody
// (a COMMIT that pauses between its turns has woken itself already); the tables never hold more
// than the budget; and once the session is gone every table it touched is free for another
// transaction.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_message.h"
#include "local_session.h"
#include "message_serialization.h"
#include "sysutil.h"
#include "table_registry.h"

namespace {

// Owns the two ends of a pipe.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { fuzz_check(pipe(fds) == 0, "pipe", ""); }
    ~Pipe() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
};

// The requests of the stream, cut as a connection's reader cuts them.
std::vector<std::string> frame(const std::string &stream) {
    Pipe pipe;
    fuzz_check(
        write(pipe.fds[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()),
        "the stream fits in the pipe", stream);
    close(pipe.fds[1]);
    pipe.fds[1] = -1;
    static rio_buffer buffer;
    rio_attach(&buffer, pipe.fds[0]);
    std::vector<std::string> requests;
    std::vector<char> line(REQUEST_READ_LIMIT + 1);
    ssize_t n;
    while ((n = rio_readlineb(&buffer, line.data(), line.size())) > 0) {
        requests.emplace_back(line.data(), static_cast<std::size_t>(n));
    }
    return requests;
}

// A request as the harness reads it: whether it decodes, and to what.
struct Request {
    std::string line;
    bool decodable = false;
    Message message;
};

Request read_request(const std::string &line) {
    Request request{line, true, Message()};
    try {
        MessageSerialization::decode(line, request.message);
    } catch (const InvalidMessage &) {
        request.decodable = false;
    }
    return request;
}

// Small enough that a few tables and cells fill it.
constexpr std::size_t MEMORY_LIMIT = 32 * 1024;
// Small enough that a COMMIT of a few cells takes several turns.
constexpr std::size_t COMMIT_TURN = 2048;

struct FlagWaker final : Waker {
    void wake() override { woken = true; }
    bool woken = false;
};

// The reply to request, through the turns of a request that wakes itself.
Reply answer(LocalSession &session, FlagWaker &waker, const std::string &request) {
    Reply reply = session.handle(request);
    while (reply.parked && waker.woken) {
        waker.woken = false;
        reply = session.resume();
    }
    return reply;
}

void check_reply(const Reply &reply, const Request &request, const std::string &stream) {
    fuzz_check(!reply.parked, "a lone session waits for nobody", stream);
    const MessageType type = reply_type_of(reply.line, stream);
    if (!request.decodable) {
        fuzz_check(type == MessageType::ERROR && reply.close_after,
                   "an undecodable request is answered ERROR and ends the session", stream);
    } else {
        const bool bye = request.message.get_message_type() == MessageType::BYE;
        fuzz_check(reply.close_after == (bye && type == MessageType::OK),
                   "only an accepted BYE ends a session that reads well", stream);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string stream(reinterpret_cast<const char *>(data), size);
    std::vector<Request> requests;
    for (const std::string &line : frame(stream)) {
        requests.push_back(read_request(line));
    }
    TableRegistry tables(MEMORY_LIMIT);
    FlagWaker waker;
    std::set<std::string> touched;  // every table a request could have reached
    {
        LocalSession session(tables, waker, nullptr, COMMIT_TURN);
        for (const Request &request : requests) {
            if (request.decodable && HAS_TABLE.count(request.message.get_message_type()) == 1) {
                touched.insert(request.message.get_table());
            }
            const Reply reply = answer(session, waker, request.line);
            check_reply(reply, request, stream);
            fuzz_check(tables.memory_used() <= MEMORY_LIMIT, "the tables keep within the budget",
                       stream);
            if (reply.close_after) {
                fuzz_check(!session.in_transaction(), "a closing session holds no transaction",
                           stream);
                break;
            }
        }
    }
    LocalSession next(tables, waker);
    next.handle("LOGIN u1\n");
    next.handle("BEGIN\n");
    for (const std::string &name : touched) {
        const std::string line = "GET " + name + " k1\n";
        check_reply(answer(next, waker, line), read_request(line), stream);
    }
    return 0;
}
