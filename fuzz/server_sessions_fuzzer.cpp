// Drives three server Sessions on shared tables with an arbitrary byte stream: each line's first
// byte picks the session, the rest is its request; a first byte of 3 modulo 4 is instead the
// table store's turn to complete its oldest batch, kept or failed by the parity of the next byte.
// Each stream runs twice: with the tables in memory alone (the store's lines do nothing), and
// with a store that holds every batch until its turn. A session whose request is parked takes no
// new request until its waker fires; it is then resumed. A COMMIT works in small turns, and the
// other sessions go on between them. Every reply, at once or resumed, is a
// single valid OK, DATA, FAILED or ERROR line; the sessions never all wait at once but for the
// store (a cycle is always refused); once they are gone every table they touched is free for a
// transaction; the tables never hold more than their small memory budget, whatever the store
// keeps and in whatever order the writes race; and with the store, memory then holds exactly
// what the store kept, in its order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "change_sink.h"
#include "fuzz_message.h"
#include "local_session.h"
#include "message_serialization.h"
#include "table_registry.h"

namespace {

constexpr std::size_t SESSIONS = 3;
constexpr std::size_t ACTORS = SESSIONS + 1;  // the last one is the store
// Small enough that a few tables and cells fill it.
constexpr std::size_t MEMORY_LIMIT = 32 * 1024;
// Small enough that a COMMIT of a few cells takes several turns.
constexpr std::size_t COMMIT_TURN = 2048;

struct FlagWaker final : Waker {
    void wake() override { woken = true; }
    bool woken = false;
};

using Contents = std::map<std::string, std::map<std::string, std::string>>;

// A store that completes its oldest batch when told, and keeps what it kept
// as a file would.
class HeldStore final : public ChangeSink {
  public:
    void submit(std::vector<Change> changes, SessionThread *) override {
        for (Change &change : changes) {
            m_pending.emplace_back(std::move(change.batch), std::move(change.done));
        }
    }
    bool empty() const { return m_pending.empty(); }
    void complete(bool kept) {
        auto [batch, done] = std::move(m_pending.front());
        m_pending.pop_front();
        if (kept) {
            for (const TableChanges &changes : batch) {
                auto &cells = m_file[changes.table];
                for (const auto &[key, value] : changes.cells) {
                    cells[key] = value;
                }
            }
        }
        done(kept ? StoreResult() : StoreResult(StoreStatus::failed, "the disk is full"),
             ++m_order);
    }
    const Contents &file() const { return m_file; }

  private:
    std::deque<std::pair<ChangeBatch, ChangeCallback>> m_pending;
    std::uint64_t m_order = 0;
    Contents m_file;
};

struct Client {
    Client(TableRegistry &tables, ChangeSink *store) : session(tables, waker, store, COMMIT_TURN) {}
    FlagWaker waker;
    LocalSession session;
    std::deque<std::string> pending;  // requests behind a parked one
    bool closed = false;
};

// A parked or deferred request has no reply yet, and one held behind a SET
// in flight none either; an answer carries the replies held before it too,
// each a valid line.
void check_reply(const Reply &reply, const std::string &stream) {
    if (reply.parked || reply.deferred) {
        fuzz_check(reply.line.empty(), "a parked or deferred reply carries no line", stream);
        return;
    }
    for (std::size_t start = 0; start < reply.line.size();) {
        const std::size_t end = reply.line.find('\n', start);
        const std::size_t next = end == std::string::npos ? reply.line.size() : end + 1;
        reply_type_of(reply.line.substr(start, next - start), stream);
        start = next;
    }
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
                const Reply reply = client->session.handle(request);
                if (reply.deferred) {
                    // Not taken: it comes again once the SETs before it are answered.
                    fuzz_check(client->session.is_parked(), "a deferring session is parked",
                               stream);
                    client->pending.push_front(request);
                }
                take(*client, reply, stream);
                moved = true;
            }
        }
    }
}

// The tables and cells the stream names, for the checks at the end.
struct Named {
    std::set<std::string> tables;
    std::set<std::pair<std::string, std::string>> cells;

    void note(const std::string &request) {
        Message message;
        try {
            MessageSerialization::decode(request, message);
        } catch (const InvalidMessage &) {
            return;
        }
        if (HAS_TABLE.count(message.get_message_type()) == 1) {
            tables.insert(message.get_table());
        }
        if (HAS_KEY.count(message.get_message_type()) == 1) {
            cells.emplace(message.get_table(), message.get_key());
        }
    }
};

// What a transaction of a new session finds in a cell: the DATA line, or the
// refusal. Every table must be free, so nothing waits.
std::string read_cell(LocalSession &reader, const std::string &table, const std::string &key,
                      const std::string &stream) {
    const Reply got = reader.handle("GET " + table + " " + key + "\n");
    fuzz_check(!got.parked, "every table is free once the sessions are gone", stream);
    if (got.line != "OK\n") {
        return got.line;
    }
    const std::string top = reader.handle("TOP\n").line;
    reader.handle("POP\n");
    return top;
}

// Memory holds what the store kept: each named cell has the value the store
// kept last, and a cell the store never kept has no value at all.
void check_memory_is_the_file(LocalSession &reader, const Named &named, const Contents &file,
                              const std::string &stream) {
    for (const auto &[table, key] : named.cells) {
        const std::string shown = read_cell(reader, table, key, stream);
        const auto kept_table = file.find(table);
        const bool kept = kept_table != file.end() && kept_table->second.count(key) == 1;
        // A refusal's text may be cut short, so only its type is checked.
        fuzz_check(kept ? shown == "DATA " + kept_table->second.at(key) + "\n"
                        : shown.rfind("FAILED ", 0) == 0,
                   "memory holds what the store kept", stream);
    }
}

void play(const std::string &stream, bool stored) {
    TableRegistry tables(MEMORY_LIMIT);
    HeldStore store;
    Named named;
    {
        std::array<std::unique_ptr<Client>, SESSIONS> clients;
        for (auto &client : clients) {
            client = std::make_unique<Client>(tables, stored ? &store : nullptr);
        }
        for (std::size_t start = 0; start < stream.size();) {
            std::size_t end = stream.find('\n', start);
            end = end == std::string::npos ? stream.size() : end + 1;
            const std::string line = stream.substr(start, end - start);
            start = end;
            const std::size_t actor = static_cast<unsigned char>(line[0]) % ACTORS;
            if (actor == SESSIONS) {
                if (stored && !store.empty()) {
                    store.complete(line.size() < 2 || line[1] % 2 == 0);
                }
            } else {
                const std::string request = line.substr(1);
                named.note(request);
                clients[actor]->pending.push_back(request);
            }
            run(clients, stream);
            fuzz_check(tables.memory_used() <= MEMORY_LIMIT, "the tables keep within the budget",
                       stream);
        }
        bool all_parked = true;
        bool any_live = false;
        for (auto &client : clients) {
            if (!client->closed) {
                any_live = true;
                all_parked = all_parked && client->session.is_parked();
            }
        }
        fuzz_check(!(any_live && all_parked && store.empty()),
                   "the sessions never all wait for one another", stream);
        // The store answers everything; a session ends only once its answer
        // came, as a connection does.
        const auto settle = [&] {
            while (!store.empty()) {
                store.complete(true);
                run(clients, stream);
            }
        };
        // Ending one session may let the others go on, and hand the store more.
        for (auto &client : clients) {
            settle();
            client.reset();
            run(clients, stream);
        }
    }
    FlagWaker waker;
    LocalSession reader(tables, waker);
    reader.handle("LOGIN u1\n");
    reader.handle("BEGIN\n");
    for (const std::string &name : named.tables) {
        read_cell(reader, name, "k1", stream);
    }
    if (stored) {
        check_memory_is_the_file(reader, named, store.file(), stream);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string stream(reinterpret_cast<const char *>(data), size);
    play(stream, false);
    play(stream, true);
    return 0;
}
