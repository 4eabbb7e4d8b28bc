// Drives three server Sessions on shared tables with an arbitrary byte stream: each line's first
// byte picks the session, the rest is its request. A session whose request is parked takes no
// new request until its waker fires; it is then resumed. Every reply, at once or resumed, is a
// single valid OK, DATA, FAILED or ERROR line; the sessions never all wait at once (a cycle is
// always refused); and once they are gone every table they touched is free for a transaction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "fuzz_message.h"
#include "message_serialization.h"
#include "session.h"
#include "table_registry.h"

namespace {

constexpr std::size_t SESSIONS = 3;

struct FlagWaker final : Waker {
    void wake() override { woken = true; }
    bool woken = false;
};

struct Client {
    explicit Client(TableRegistry &tables) : session(tables, waker) {}
    FlagWaker waker;
    Session session;
    std::deque<std::string> pending;  // requests behind a parked one
    bool closed = false;
};

void check_reply(const Reply &reply, const std::string &stream) {
    if (reply.parked) {
        fuzz_check(reply.line.empty(), "a parked reply carries no line", stream);
        return;
    }
    Message answer;
    try {
        MessageSerialization::decode(reply.line, answer);
    } catch (const InvalidMessage &) {
        fuzz_check(false, "the reply is one valid line", stream);
    }
    const MessageType type = answer.get_message_type();
    fuzz_check(type == MessageType::OK || type == MessageType::DATA ||
                   type == MessageType::FAILED || type == MessageType::ERROR,
               "the reply is OK, DATA, FAILED or ERROR", stream);
}

void take(Client &client, const Reply &reply, const std::string &stream) {
    check_reply(reply, stream);
    if (reply.close_after) {
        client.closed = true;
        client.pending.clear();
    }
}

// Hands each live client its pending requests while it is not parked, resuming the woken ones,
// until nothing moves. A null client has ended.
void run(std::array<std::unique_ptr<Client>, SESSIONS> &clients, const std::string &stream) {
    for (bool moved = true; moved;) {
        moved = false;
        for (auto &client : clients) {
            if (!client || client->closed) {
                continue;
            }
            if (client->session.is_parked()) {
                if (!client->waker.woken) {
                    continue;
                }
                client->waker.woken = false;
                take(*client, client->session.resume(), stream);
                moved = true;
            }
            while (!client->closed && !client->session.is_parked() && !client->pending.empty()) {
                const std::string request = client->pending.front();
                client->pending.pop_front();
                take(*client, client->session.handle(request), stream);
                moved = true;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string stream(reinterpret_cast<const char *>(data), size);
    TableRegistry tables;
    std::set<std::string> touched;
    {
        std::array<std::unique_ptr<Client>, SESSIONS> clients;
        for (auto &client : clients) {
            client = std::make_unique<Client>(tables);
        }
        for (std::size_t start = 0; start < stream.size();) {
            std::size_t end = stream.find('\n', start);
            end = end == std::string::npos ? stream.size() : end + 1;
            const std::string line = stream.substr(start, end - start);
            start = end;
            const std::string request = line.substr(1);
            Message message;
            try {
                MessageSerialization::decode(request, message);
                if (HAS_TABLE.count(message.get_message_type()) == 1) {
                    touched.insert(message.get_table());
                }
            } catch (const InvalidMessage &) {
            }
            clients[static_cast<unsigned char>(line[0]) % SESSIONS]->pending.push_back(request);
            run(clients, stream);
        }
        bool all_parked = true;
        bool any_live = false;
        for (auto &client : clients) {
            if (!client->closed) {
                any_live = true;
                all_parked = all_parked && client->session.is_parked();
            }
        }
        fuzz_check(!(any_live && all_parked), "the sessions never all wait for one another",
                   stream);
        // Ending one session may let the others go on.
        for (auto &client : clients) {
            client.reset();
            run(clients, stream);
        }
    }
    FlagWaker waker;
    Session next(tables, waker);
    next.handle("LOGIN u1\n");
    next.handle("BEGIN\n");
    for (const std::string &name : touched) {
        const Reply reply = next.handle("GET " + name + " k1\n");
        fuzz_check(!reply.parked, "every table is free once the sessions are gone", stream);
    }
    return 0;
}
