#include "local_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol_dialogues.h"
#include "table_registry.h"

namespace {

using tablekit_test::AWAITED;
using tablekit_test::Dialogue;
using tablekit_test::DialogueName;
using tablekit_test::protocol_dialogues;
using tablekit_test::SharedDialogue;
using tablekit_test::WAITS;

// Records that a parked session may go on; every session here runs on the
// test's one thread, so the flag needs no lock.
struct FlagWaker final : Waker {
    void wake() override { woken = true; }
    bool woken = false;
};

// A session with its waker.
struct Client {
    explicit Client(TableRegistry &tables, ChangeSink *store = nullptr)
        : session(tables, waker, store) {}
    FlagWaker waker;
    LocalSession session;
};

// Sends one request line (newline appended) and returns the reply line
// without its newline, failing the test if the reply's framing is wrong.
std::string say(ProtocolSession &session, const std::string &request, bool closes = false) {
    Reply reply = session.handle(request + "\n");
    EXPECT_EQ(reply.close_after, closes) << "after " << request;
    EXPECT_FALSE(reply.line.empty());
    EXPECT_EQ(reply.line.back(), '\n');
    EXPECT_EQ(reply.line.find('\n'), reply.line.size() - 1) << reply.line;
    return reply.line.substr(0, reply.line.size() - 1);
}

// A session that is already logged in.
struct LoggedIn : Client {
    explicit LoggedIn(TableRegistry &tables, ChangeSink *store = nullptr) : Client(tables, store) {
        say(session, "LOGIN u1");
    }
};

class SessionDialogue : public testing::TestWithParam<Dialogue> {};

TEST_P(SessionDialogue, RepliesAsOnTheWire) {
    TableRegistry tables;
    Client client(tables);
    for (const auto &exchange : GetParam().exchanges) {
        EXPECT_EQ(say(client.session, exchange.request, exchange.closes), exchange.reply)
            << "request: " << exchange.request;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocol, SessionDialogue, testing::ValuesIn(protocol_dialogues()),
                         DialogueName());

class SharedSessionDialogue : public testing::TestWithParam<SharedDialogue> {};

// A waiting request must not be woken before its step says so, and a woken
// one must then reply at once.
TEST_P(SharedSessionDialogue, RepliesAsOnTheWire) {
    TableRegistry tables;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < GetParam().clients; ++i) {
        clients.push_back(std::make_unique<Client>(tables));
    }
    for (const auto &step : GetParam().steps) {
        Client &client = *clients.at(static_cast<std::size_t>(step.client));
        const std::string shown = std::to_string(step.client) + ": " + step.request;
        if (step.request == AWAITED) {
            ASSERT_TRUE(client.session.is_parked()) << shown;
            if (step.reply == WAITS) {
                EXPECT_FALSE(client.waker.woken) << shown;
                continue;
            }
            ASSERT_TRUE(client.waker.woken) << shown;
            client.waker.woken = false;
            Reply reply = client.session.resume();
            ASSERT_FALSE(reply.parked) << shown;
            EXPECT_EQ(reply.line, step.reply + "\n") << shown;
            EXPECT_EQ(reply.close_after, step.closes) << shown;
        } else if (step.reply == WAITS) {
            Reply reply = client.session.handle(step.request + "\n");
            EXPECT_TRUE(reply.parked) << shown << " got " << reply.line;
            EXPECT_TRUE(client.session.is_parked()) << shown;
        } else {
            EXPECT_EQ(say(client.session, step.request, step.closes), step.reply) << shown;
        }
        if (step.closes) {
            clients[static_cast<std::size_t>(step.client)].reset();  // the connection ends
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Protocol, SharedSessionDialogue,
                         testing::ValuesIn(tablekit_test::shared_dialogues()), DialogueName());

TEST(LocalSession, UndecodableBytesAreAnsweredWithSafeText) {
    struct Case {
        const char *name;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"unknown keyword", "hello\n", "ERROR \"Unknown message type hello\"\n"},
        {"empty line", "\n", "ERROR \"Encoded message is empty\"\n"},
        {"cut by end of stream", "PUSH 1", "ERROR \"Encoded message doesn't end in newline\"\n"},
        {"one byte too long", std::string(REQUEST_READ_LIMIT, 'x'),
         "ERROR \"Encoded message exceeds maximum length\"\n"},
        {"quote at the start", "\"PUSH 1\n", "ERROR \"Argument should not begin with '?'\"\n"},
        {"quote in the keyword", "GE\"T t1 k1\n", "ERROR \"Unknown message type GE?T\"\n"},
        {"carriage return", "OK\r\n", "ERROR \"Unknown message type OK?\"\n"},
        // The codec's text is a C string, so it ends where the NUL byte stood.
        {"NUL byte", std::string("PU\0SH 1\n", 8), "ERROR \"Unknown message type PU\"\n"},
        {"long keyword", std::string(1000, 'K') + "\n",
         "ERROR \"Unknown message type " + std::string(MAX_REPLY_TEXT - 21, 'K') + "\"\n"},
    };
    for (const Case &c : cases) {
        TableRegistry tables;
        LoggedIn client(tables);
        Reply reply = client.session.handle(c.request);
        EXPECT_EQ(reply.line, c.reply) << c.name;
        EXPECT_TRUE(reply.close_after) << c.name;
    }
}

TEST(LocalSession, NulByteInValueIsKept) {
    TableRegistry tables;
    LoggedIn client(tables);
    const std::string value("a\0b", 3);
    EXPECT_EQ(say(client.session, "PUSH " + value), "OK");
    EXPECT_EQ(say(client.session, "TOP"), "DATA " + value);
}

TEST(LocalSession, StackDepthIsBounded) {
    TableRegistry tables;
    LoggedIn client(tables);
    for (std::size_t i = 0; i < MAX_STACK_DEPTH; ++i) {
        ASSERT_EQ(say(client.session, "PUSH " + std::to_string(i)), "OK") << "push " << i;
    }
    EXPECT_EQ(say(client.session, "PUSH x"), "FAILED \"stack is full\"");
    say(client.session, "CREATE t1");
    EXPECT_EQ(say(client.session, "GET t1 k1"), "FAILED \"stack is full\"");
    EXPECT_EQ(say(client.session, "POP"), "OK");
    EXPECT_EQ(say(client.session, "PUSH x"), "OK");
    EXPECT_EQ(say(client.session, "TOP"), "DATA x");
}

// Loaded tables hold whatever their store held; the stack must only ever
// hold what TOP can send.
TEST(LocalSession, AStoredValueThatCannotBeSentFailsTheGetAndTheSessionGoesOn) {
    for (const auto &unsendable : tablekit_test::unsendable_values()) {
        SCOPED_TRACE(unsendable.name);
        TableRegistry tables;
        const std::shared_ptr<TableEntry> loaded = tables.add_loaded("t1");
        ASSERT_TRUE(loaded->data().set_committed("bad", unsendable.value));
        ASSERT_TRUE(loaded->data().set_committed("good", "v2"));
        LoggedIn client(tables);
        say(client.session, "PUSH v1");
        EXPECT_EQ(say(client.session, "GET t1 bad"), tablekit_test::UNSENDABLE_REPLY);
        EXPECT_EQ(say(client.session, "TOP"), "DATA v1");
        say(client.session, "BEGIN");
        EXPECT_EQ(say(client.session, "GET t1 bad"), tablekit_test::UNSENDABLE_REPLY);
        EXPECT_EQ(say(client.session, "GET t1 good"), "OK");
        EXPECT_EQ(say(client.session, "TOP"), "DATA v2");
        EXPECT_EQ(say(client.session, "COMMIT"), "OK");
        EXPECT_EQ(say(client.session, "POP"), "OK");
        EXPECT_EQ(say(client.session, "TOP"), "DATA v1");
    }
}

// Table operations that raise what no reply of the protocol stands for: a
// fault of the server, not a refusal.
class FaultySession final : public ProtocolSession {
  public:
    explicit FaultySession(Waker &waker) : ProtocolSession(waker) {}
    bool holds_tables() const override { return false; }
    void abort_transaction() override {
        ++aborts;
        end_transaction();
    }
    int aborts = 0;
    StoreCallback store_callback;  // kept by the store that broke

  private:
    Reply create(const Message &) override { throw std::runtime_error("broken"); }
    Reply get(const Message &) override { throw std::bad_alloc(); }
    // The store takes the request, then breaks.
    Reply set(const Message &request) override {
        store_callback = await_store(request);
        throw std::logic_error("lost");
    }
    // Waits once, then breaks when resumed.
    Reply commit() override {
        if (!m_waited) {
            m_waited = true;
            return park(Message(MessageType::COMMIT, {}));
        }
        throw std::out_of_range("gone");
    }
    bool m_waited = false;
};

TEST(LocalSession, AFaultEndsTheSessionWithAnErrorAndRollsBackInsteadOfEscaping) {
    struct Case {
        const char *name;
        const char *request;
        bool parks_first;
    };
    const Case cases[] = {
        {"an error of the runtime", "CREATE t1", false},
        {"memory exhausted", "GET t1 k1", false},
        {"a store broken after it took the request", "SET t1 k1", false},
        {"a fault when resumed", "COMMIT", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FlagWaker waker;
        FaultySession session(waker);
        say(session, "LOGIN u1");
        say(session, "BEGIN");
        Reply reply = session.handle(std::string(c.request) + "\n");
        if (c.parks_first) {
            ASSERT_TRUE(reply.parked);
            reply = session.resume();
        }
        EXPECT_EQ(reply.line, "ERROR \"internal error\"\n");
        EXPECT_TRUE(reply.close_after);
        EXPECT_FALSE(session.is_parked());
        EXPECT_FALSE(session.awaits_store());
        EXPECT_FALSE(session.in_transaction());
        EXPECT_EQ(session.aborts, 1);
        if (session.store_callback) {
            session.store_callback(StoreResult{});  // a late answer wakes, and changes nothing
            EXPECT_FALSE(session.is_parked());
        }
    }
}

// Pushes values until the stack's bytes are used up, checking that exactly as
// many fit as its bound allows.
void fill_stack(LocalSession &session, const std::string &value) {
    const std::size_t fits = MAX_STACK_BYTES / (value.size() + STACK_VALUE_OVERHEAD);
    for (std::size_t i = 0; i < fits; ++i) {
        ASSERT_EQ(say(session, "PUSH " + value), "OK") << "push " << i;
    }
    EXPECT_EQ(say(session, "PUSH " + value), "FAILED \"out of memory\"") << "push " << fits;
}

TEST(LocalSession, StackBytesAreBoundedForPushAndGet) {
    TableRegistry tables;
    LoggedIn writer(tables);
    const std::string value(1000, 'v');
    say(writer.session, "PUSH " + value);
    say(writer.session, "SET t1 k1");
    LoggedIn client(tables);
    fill_stack(client.session, value);
    EXPECT_EQ(say(client.session, "GET t1 k1"), "FAILED \"out of memory\"");
    EXPECT_EQ(say(client.session, "PUSH 1"), "OK");  // bytes, not depth, ran out
    EXPECT_EQ(say(client.session, "TOP"), "DATA 1");
    say(client.session, "POP");
    say(client.session, "POP");
    EXPECT_EQ(say(client.session, "GET t1 k1"), "OK");
    EXPECT_EQ(say(client.session, "TOP"), "DATA " + value);
}

// Each way a value leaves the stack gives its bytes back: after many rounds,
// exactly as many long values fit as in a new session.
TEST(LocalSession, EveryWayOffTheStackGivesItsBytesBack) {
    struct Case {
        const char *name;
        std::vector<std::string> round;  // leaves the stack as it found it
    };
    const std::string value(1000, 'v');
    const Case cases[] = {
        {"POP", {"PUSH " + value, "POP"}},
        {"SET", {"PUSH " + value, "SET t1 k2"}},
        {"GET", {"GET t1 k1", "POP"}},
        {"arithmetic", {"PUSH 1", "PUSH 22", "ADD", "POP"}},
        {"refused arithmetic", {"PUSH 1", "PUSH 0", "DIV", "POP", "POP"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TableRegistry tables;
        LoggedIn client(tables);
        say(client.session, "PUSH " + value);
        say(client.session, "SET t1 k1");
        for (int i = 0; i < 100; ++i) {
            for (const std::string &request : c.round) {
                say(client.session, request);
            }
        }
        fill_stack(client.session, value);
    }
}

TEST(LocalSession, PlainWritesAreSeenByOtherSessionsAtOnce) {
    TableRegistry tables;
    LoggedIn writer(tables);
    LoggedIn reader(tables);
    say(writer.session, "PUSH 7");
    say(writer.session, "SET t1 k1");
    EXPECT_EQ(say(reader.session, "GET t1 k1"), "OK");
    EXPECT_EQ(say(reader.session, "TOP"), "DATA 7");
}

// Sessions on several threads write and read one table's keys at once, as
// the server's workers do; nothing may be lost, and the charge must come out
// as if the writes had been made one after another.
TEST(LocalSession, PlainRequestsOnOneTableFromManyThreadsLoseNothing) {
    constexpr int THREADS = 4;
    constexpr int KEYS = 300;
    const auto key = [](int thread, int i) {
        return "k" + std::to_string(thread) + "_" + std::to_string(i);
    };
    const auto value = [](int thread, int i) {
        return "value" + std::to_string(thread * KEYS + i);
    };
    TableRegistry tables;
    TableRegistry serial;
    LoggedIn checker(tables);
    LoggedIn serial_writer(serial);
    for (LocalSession *session : {&checker.session, &serial_writer.session}) {
        say(*session, "PUSH 0");
        say(*session, "SET t1 seed");
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            LoggedIn client(tables);
            for (int i = 0; i < KEYS; ++i) {
                say(client.session, "PUSH " + value(t, i));
                EXPECT_EQ(say(client.session, "SET t1 " + key(t, i)), "OK");
                if (say(client.session, "GET t1 " + key((t + 1) % THREADS, i)) == "OK") {
                    say(client.session, "POP");
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < KEYS; ++i) {
            say(checker.session, "GET t1 " + key(t, i));
            EXPECT_EQ(say(checker.session, "TOP"), "DATA " + value(t, i));
            say(checker.session, "POP");
            say(serial_writer.session, "PUSH " + value(t, i));
            say(serial_writer.session, "SET t1 " + key(t, i));
        }
    }
    EXPECT_EQ(tables.memory_used(), serial.memory_used());
}

TEST(LocalSession, EndingInsideTransactionRollsBackAndReleases) {
    struct Case {
        const char *name;
        std::string last_request;  // empty: the session is destroyed instead
        bool closes;
    };
    const Case cases[] = {
        {"BYE", "BYE", true},
        {"undecodable line", "GET t1", true},
        {"connection gone", "", false},
    };
    for (const Case &c : cases) {
        TableRegistry tables;
        LoggedIn observer(tables);
        say(observer.session, "PUSH old");
        say(observer.session, "SET t1 k1");
        {
            LoggedIn client(tables);
            say(client.session, "BEGIN");
            say(client.session, "PUSH new");
            say(client.session, "SET t1 k1");
            if (!c.last_request.empty()) {
                say(client.session, c.last_request, c.closes);
                EXPECT_FALSE(client.session.in_transaction()) << c.name;
            }
        }
        say(observer.session, "BEGIN");
        EXPECT_EQ(say(observer.session, "GET t1 k1"), "OK") << c.name;
        EXPECT_EQ(say(observer.session, "TOP"), "DATA old") << c.name;
        say(observer.session, "COMMIT");
    }
}

TEST(LocalSession, TransactionTouchingATableTwiceReleasesItOnCommit) {
    TableRegistry tables;
    LoggedIn client(tables);
    LoggedIn other(tables);
    say(client.session, "BEGIN");
    say(client.session, "PUSH 1");
    EXPECT_EQ(say(client.session, "SET t1 k1"), "OK");
    EXPECT_EQ(say(client.session, "GET t1 k1"), "OK");
    EXPECT_TRUE(client.session.holds_tables());
    EXPECT_EQ(say(client.session, "COMMIT"), "OK");
    EXPECT_FALSE(client.session.holds_tables());
    say(other.session, "BEGIN");
    EXPECT_EQ(say(other.session, "GET t1 k1"), "OK");  // free now: not parked
    EXPECT_EQ(say(other.session, "COMMIT"), "OK");
}

TEST(LocalSession, ParkedRequestIsWithdrawnWhenItsSessionEnds) {
    TableRegistry tables;
    LoggedIn holder(tables);
    LoggedIn next(tables);
    say(holder.session, "BEGIN");
    say(holder.session, "PUSH 1");
    say(holder.session, "SET t1 k1");
    {
        LoggedIn gone(tables);
        EXPECT_TRUE(gone.session.handle("GET t1 k1\n").parked);
    }
    EXPECT_TRUE(next.session.handle("GET t1 k1\n").parked);
    EXPECT_EQ(say(holder.session, "COMMIT"), "OK");
    ASSERT_TRUE(next.waker.woken);  // the withdrawn waiter was skipped
    EXPECT_EQ(next.session.resume().line, "OK\n");
}

// Over TCP the waiter may resume before or after the new table is made; here
// it resumes after, and must then end its wait and use the new table.
TEST(LocalSession, WaiterOnARemovedTableUsesTheTableMadeSince) {
    TableRegistry tables;
    LoggedIn rolled_back(tables);
    LoggedIn maker(tables);
    LoggedIn waiter(tables);
    say(rolled_back.session, "BEGIN");
    say(rolled_back.session, "PUSH 1");
    say(rolled_back.session, "SET t1 k1");
    EXPECT_TRUE(waiter.session.handle("GET t1 k1\n").parked);
    rolled_back.session.abort_transaction();
    say(maker.session, "PUSH 5");
    EXPECT_EQ(say(maker.session, "SET t1 k1"), "OK");
    ASSERT_TRUE(waiter.waker.woken);
    EXPECT_EQ(waiter.session.resume().line, "OK\n");
    EXPECT_FALSE(waiter.session.is_parked());
    EXPECT_EQ(say(waiter.session, "TOP"), "DATA 5");
}

TEST(LocalSession, AbortingAGrantedButUnresumedWaitReleasesTheTable) {
    TableRegistry tables;
    LoggedIn holder(tables);
    LoggedIn waiter(tables);
    LoggedIn last(tables);
    say(holder.session, "BEGIN");
    say(holder.session, "PUSH 1");
    say(holder.session, "SET t1 k1");
    say(waiter.session, "BEGIN");
    EXPECT_TRUE(waiter.session.handle("GET t1 k1\n").parked);
    EXPECT_TRUE(last.session.handle("GET t1 k1\n").parked);
    say(holder.session, "COMMIT");
    ASSERT_TRUE(waiter.waker.woken);
    waiter.session.abort_transaction();  // its time ran out before it could go on
    ASSERT_TRUE(last.waker.woken);
    EXPECT_EQ(last.session.resume().line, "OK\n");
}

// Sends COMMIT and resumes it after each turn until it is answered; its
// reply, without the newline, and the turns it took.
std::pair<std::string, int> commit_in_turns(Client &client) {
    Reply reply = client.session.handle("COMMIT\n");
    int turns = 1;
    for (; reply.parked && client.waker.woken; ++turns) {
        client.waker.woken = false;
        reply = client.session.resume();
    }
    EXPECT_FALSE(reply.parked);
    return {reply.line.substr(0, reply.line.size() - 1), turns};
}

// Ownership is checked against the table, not searched for among the tables
// held, so a long transaction stays linear.
TEST(LocalSession, TransactionOverManyTablesCommitsThemAll) {
    constexpr int TABLES = 20000;
    TableRegistry tables;
    LoggedIn client(tables);
    say(client.session, "BEGIN");
    for (int i = 0; i < TABLES; ++i) {
        say(client.session, "PUSH " + std::to_string(i));
        ASSERT_EQ(say(client.session, "SET t" + std::to_string(i) + " k1"), "OK");
        ASSERT_EQ(say(client.session, "GET t" + std::to_string(i) + " k1"), "OK");
        say(client.session, "POP");
    }
    EXPECT_EQ(commit_in_turns(client).first, "OK");
    LoggedIn reader(tables);
    EXPECT_EQ(say(reader.session, "GET t19999 k1"), "OK");
    EXPECT_EQ(say(reader.session, "TOP"), "DATA 19999");
}

TEST(LocalSession, WriteThatWouldPassTheMemoryLimitFailsAndChangesNothing) {
    constexpr std::size_t LIMIT = 64 * 1024;
    TableRegistry tables(LIMIT);
    LoggedIn client(tables);
    const std::string value(1000, 'v');
    say(client.session, "PUSH old");
    ASSERT_EQ(say(client.session, "SET t1 k0"), "OK");
    int stored = 0;
    std::string reply;
    for (; stored < 1000; ++stored) {
        say(client.session, "PUSH " + value);
        reply = say(client.session, "SET t1 k" + std::to_string(stored + 1));
        if (reply != "OK") {
            break;
        }
    }
    EXPECT_EQ(reply, "FAILED \"out of memory\"");
    EXPECT_GT(stored, 10);
    EXPECT_LE(tables.memory_used(), LIMIT);
    const std::string refused_key = "k" + std::to_string(stored + 1);
    EXPECT_EQ(say(client.session, "SET t1 " + refused_key), "FAILED \"out of memory\"");
    EXPECT_EQ(say(client.session, "TOP"), "DATA " + value);  // the value stays on the stack
    EXPECT_EQ(say(client.session, "SET t1 k1"), "OK");       // same size: costs nothing more
    for (const char *request : {"GET t1 k0", "TOP"}) {
        reply = say(client.session, request);
    }
    EXPECT_EQ(reply, "DATA old");  // reads go on
    EXPECT_EQ(say(client.session, "GET t1 " + refused_key),
              "FAILED \"Key " + refused_key + " does not exist\"");
}

TEST(LocalSession, TransactionsWritesAreChargedUntilCommittedOrUndone) {
    TableRegistry tables;
    LoggedIn client(tables);
    say(client.session, "BEGIN");
    say(client.session, "PUSH 2");
    say(client.session, "SET t1 k2");
    EXPECT_GT(tables.memory_used(), 0u);
    client.session.abort_transaction();
    EXPECT_EQ(tables.memory_used(), 0u);  // the table it made went too

    say(client.session, "PUSH 1");
    say(client.session, "SET t1 k1");
    const std::size_t one_cell = tables.memory_used();
    say(client.session, "BEGIN");
    say(client.session, "PUSH 22");
    say(client.session, "SET t1 k1");
    say(client.session, "PUSH 3");
    say(client.session, "SET t1 k3");
    EXPECT_GT(tables.memory_used(), one_cell);
    client.session.abort_transaction();
    EXPECT_EQ(tables.memory_used(), one_cell);
    say(client.session, "BEGIN");
    say(client.session, "PUSH 4");
    say(client.session, "SET t1 k1");  // same size as the committed value
    say(client.session, "COMMIT");
    EXPECT_EQ(tables.memory_used(), one_cell);
}

// A store that keeps each batch only when the test says so, in order.
class HeldSink final : public ChangeSink {
  public:
    void submit(std::vector<Change> changes, SessionThread *) override {
        for (Change &change : changes) {
            m_pending.push_back({std::move(change.batch), std::move(change.done)});
        }
    }
    std::size_t pending() const { return m_pending.size(); }
    // The oldest batch not yet completed.
    const ChangeBatch &next() const { return m_pending.front().first; }
    // Completes the oldest batch: kept, or failed with the text.
    void complete(bool kept, const std::string &failure = "the disk is full") {
        complete(kept ? StoreResult() : StoreResult(StoreStatus::failed, failure));
    }
    // Completes the oldest batch with result.
    void complete(StoreResult result) {
        auto [batch, done] = std::move(m_pending.front());
        m_pending.pop_front();
        done(result, ++m_order);
    }

  private:
    std::deque<std::pair<ChangeBatch, ChangeCallback>> m_pending;
    std::uint64_t m_order = 0;
};

// True while a request has no reply yet: it is parked, or a plain SET in
// flight whose reply comes with the store's answer.
bool awaits_reply(const ProtocolSession &session, const Reply &reply) {
    return reply.line.empty() && (reply.parked || session.sets_in_flight());
}

// Sends a request that must wait for the store or a table: it is parked, or
// a plain SET in flight whose reply comes with the store's answer.
void say_parked(ProtocolSession &session, const std::string &request) {
    Reply reply = session.handle(request + "\n");
    EXPECT_TRUE(reply.line.empty() && !reply.deferred && (reply.parked || session.awaits_store()))
        << request << " got " << reply.line;
}

// The reply to a request once the store has answered it.
std::string resumed(Client &client) {
    EXPECT_TRUE(client.waker.woken);
    client.waker.woken = false;
    Reply reply = client.session.resume();
    EXPECT_FALSE(reply.parked);
    return reply.line.substr(0, reply.line.size() - 1);
}

// Writes value into the cell ("table key") through the store, which keeps it.
void kept_write(Client &client, HeldSink &store, const std::string &cell,
                const std::string &value) {
    say(client.session, "PUSH " + value);
    say_parked(client.session, "SET " + cell);
    store.complete(true);
    EXPECT_EQ(resumed(client), "OK") << cell;
}

// What a GET then TOP shows, or the GET's refusal.
std::string read_cell(LocalSession &session, const std::string &table, const std::string &key) {
    const std::string got = say(session, "GET " + table + " " + key);
    if (got != "OK") {
        return got;
    }
    const std::string top = say(session, "TOP");
    say(session, "POP");
    return top;
}

TEST(StoredSession, APlainSetIsSeenAndAnsweredOnlyOnceKept) {
    TableRegistry tables;
    HeldSink store;
    LoggedIn writer(tables, &store);
    LoggedIn reader(tables, &store);
    say(writer.session, "PUSH 1");
    say_parked(writer.session, "SET t1 k1");
    ASSERT_EQ(store.pending(), 1u);
    EXPECT_EQ(store.next().size(), 1u);
    EXPECT_EQ(store.next()[0].table, "t1");
    EXPECT_EQ(store.next()[0].cells,
              (std::vector<std::pair<std::string, std::string>>{{"k1", "1"}}));
    // The new table is its writer's until the answer.
    say_parked(reader.session, "GET t1 k1");
    EXPECT_FALSE(writer.waker.woken);
    store.complete(true);
    EXPECT_EQ(resumed(writer), "OK");
    EXPECT_EQ(resumed(reader), "OK");
    EXPECT_EQ(say(reader.session, "TOP"), "DATA 1");

    say(writer.session, "PUSH 2");
    say_parked(writer.session, "SET t1 k1");
    EXPECT_EQ(read_cell(reader.session, "t1", "k1"), "DATA 1");  // no waiting on a free table
    store.complete(true);
    EXPECT_EQ(read_cell(reader.session, "t1", "k1"), "DATA 2");  // before the writer resumed
    EXPECT_EQ(resumed(writer), "OK");
    EXPECT_EQ(say(writer.session, "POP"), "FAILED \"stack is empty\"");  // SET popped 2
}

TEST(StoredSession, WritesInFlightLandInTheOrderTheStoreKeepsThem) {
    TableRegistry tables;
    HeldSink store;
    LoggedIn first(tables, &store);
    LoggedIn second(tables, &store);
    say_parked(first.session, "CREATE t1");
    store.complete(true);
    resumed(first);
    say(first.session, "PUSH a");
    say_parked(first.session, "SET t1 k1");
    say(second.session, "PUSH b");
    say_parked(second.session, "SET t1 k1");
    store.complete(true);
    store.complete(true);
    EXPECT_EQ(resumed(second), "OK");
    EXPECT_EQ(resumed(first), "OK");
    EXPECT_EQ(read_cell(first.session, "t1", "k1"), "DATA b");
}

TEST(StoredSession, ATransactionWaitsForThePlainWritesInFlightOnItsTable) {
    TableRegistry tables;
    HeldSink store;
    LoggedIn writer(tables, &store);
    LoggedIn transaction(tables, &store);
    kept_write(writer, store, "t1 k1", "1");

    say(writer.session, "PUSH 2");
    say_parked(writer.session, "SET t1 k1");
    LoggedIn reader(tables, &store);
    EXPECT_EQ(read_cell(reader.session, "t1", "k1"), "DATA 1");  // plain requests go on
    say(transaction.session, "BEGIN");
    say_parked(transaction.session, "GET t1 k1");
    EXPECT_FALSE(transaction.waker.woken);
    store.complete(true);
    EXPECT_EQ(resumed(transaction), "OK");
    EXPECT_EQ(say(transaction.session, "TOP"), "DATA 2");
    EXPECT_EQ(resumed(writer), "OK");
}

TEST(StoredSession, ACommitHandsEveryChangeAndCreationOverAndPublishesOnceKept) {
    TableRegistry tables;
    HeldSink store;
    LoggedIn client(tables, &store);
    LoggedIn reader(tables, &store);
    kept_write(client, store, "old k0", "0");
    for (const char *request :
         {"BEGIN", "CREATE empty", "GET old k0", "SET old k1", "PUSH 2", "SET new k2"}) {
        ASSERT_EQ(say(client.session, request), "OK") << request;
    }
    say_parked(client.session, "COMMIT");
    ASSERT_EQ(store.pending(), 1u);
    std::map<std::string, std::map<std::string, std::string>> batch;
    for (const TableChanges &changes : store.next()) {
        batch[changes.table].insert(changes.cells.begin(), changes.cells.end());
    }
    EXPECT_EQ(batch,
              (decltype(batch){{"empty", {}}, {"new", {{"k2", "2"}}}, {"old", {{"k1", "0"}}}}));
    say_parked(reader.session, "GET old k1");  // the tables stay the transaction's
    store.complete(true);
    EXPECT_EQ(resumed(client), "OK");
    EXPECT_FALSE(client.session.in_transaction());
    EXPECT_EQ(resumed(reader), "OK");
    EXPECT_EQ(say(reader.session, "TOP"), "DATA 0");
    EXPECT_EQ(read_cell(reader.session, "new", "k2"), "DATA 2");
    EXPECT_EQ(read_cell(reader.session, "empty", "k9"), "FAILED \"Key k9 does not exist\"");

    say(client.session, "BEGIN");
    EXPECT_EQ(say(client.session, "COMMIT"), "OK");  // nothing to keep
    EXPECT_EQ(store.pending(), 0u);
}

// Plain writes queued behind an owner do not queue behind one another's
// writes in flight as well: each is handed to the store as soon as it is
// granted, and the next one granted at once, so that they share a group.
TEST(StoredSession, QueuedPlainWritesGoToTheStoreWithoutWaitingForOneAnother) {
    TableRegistry tables;
    HeldSink store;
    LoggedIn creator(tables, &store);
    LoggedIn first(tables, &store);
    LoggedIn second(tables, &store);
    say(creator.session, "PUSH 0");
    say_parked(creator.session, "SET t1 k0");  // owns the new table until kept
    say(first.session, "PUSH 1");
    say_parked(first.session, "SET t1 k1");
    say(second.session, "PUSH 2");
    say_parked(second.session, "SET t1 k2");
    store.complete(true);
    EXPECT_EQ(resumed(creator), "OK");
    Reply reply = first.session.resume();  // granted: hands its write over
    EXPECT_TRUE(reply.line.empty() && first.session.awaits_store());
    EXPECT_TRUE(second.waker.woken);  // before the first write is kept
    second.waker.woken = false;
    first.waker.woken = false;
    EXPECT_EQ(second.session.resume().line, "");
    EXPECT_TRUE(second.session.awaits_store());
    EXPECT_EQ(store.pending(), 2u);
    store.complete(true);
    store.complete(true);
    EXPECT_EQ(resumed(first), "OK");
    EXPECT_EQ(resumed(second), "OK");
}

// A change the store could not keep leaves memory as it was: no value, no
// table, no charge, and every table free.
TEST(StoredSession, AChangeTheStoreFailsLeavesNothingBehind) {
    TableRegistry tables;
    HeldSink store;
    LoggedIn client(tables, &store);
    LoggedIn other(tables, &store);
    kept_write(client, store, "t1 k1", "1");
    const std::size_t charged = tables.memory_used();

    say_parked(client.session, "CREATE t2");
    store.complete(false);
    EXPECT_EQ(resumed(client), "FAILED \"the disk is full\"");

    say(client.session, "PUSH 2");
    say_parked(client.session, "SET t1 k1");
    store.complete(false);
    EXPECT_EQ(resumed(client), "FAILED \"the disk is full\"");
    EXPECT_EQ(say(client.session, "TOP"), "DATA 2");  // the value stays on the stack

    say_parked(client.session, "SET t3 k1");
    store.complete(false);
    EXPECT_EQ(resumed(client), "FAILED \"the disk is full\"");

    for (const char *request : {"BEGIN", "CREATE t4", "SET t1 k1", "PUSH 5", "SET t5 k5"}) {
        ASSERT_EQ(say(client.session, request), "OK") << request;
    }
    say_parked(client.session, "COMMIT");
    store.complete(false);
    EXPECT_EQ(resumed(client), "FAILED \"the disk is full; transaction rolled back\"");
    EXPECT_FALSE(client.session.in_transaction());
    EXPECT_FALSE(client.session.holds_tables());

    EXPECT_EQ(tables.memory_used(), charged);
    EXPECT_EQ(read_cell(other.session, "t1", "k1"), "DATA 1");
    for (const char *table : {"t2", "t3", "t4", "t5"}) {
        EXPECT_EQ(say(other.session, "GET " + std::string(table) + " k1"),
                  "FAILED \"no such table " + std::string(table) + "\"");
    }
    say(other.session, "BEGIN");
    EXPECT_EQ(say(other.session, "GET t1 k1"), "OK");  // free, not waiting
}

// A change whose fate the store cannot tell gets no reply: the session
// closes, shows nothing of the change and leaves its tables free.
TEST(StoredSession, AChangeOfUnknownFateIsNotAnsweredAndNotShown) {
    struct Case {
        const char *name;
        std::vector<std::string> before;
        std::string change;
    };
    const Case cases[] = {
        {"create", {}, "CREATE t2"},
        {"plain set", {"PUSH 2"}, "SET t1 k1"},
        {"plain set that creates its table", {"PUSH 3"}, "SET t3 k1"},
        {"commit", {"BEGIN", "CREATE t4", "PUSH 4", "SET t1 k1", "PUSH 5", "SET t5 k5"}, "COMMIT"},
    };
    TableRegistry tables;
    HeldSink store;
    LoggedIn other(tables, &store);
    kept_write(other, store, "t1 k1", "1");
    const std::size_t charged = tables.memory_used();
    for (const Case &c : cases) {
        LoggedIn client(tables, &store);
        for (const std::string &request : c.before) {
            ASSERT_EQ(say(client.session, request), "OK") << c.name << ": " << request;
        }
        say_parked(client.session, c.change);
        store.complete(StoreResult(StoreStatus::unknown));
        ASSERT_TRUE(client.waker.woken) << c.name;
        const Reply reply = client.session.resume();
        EXPECT_EQ(reply.line, "") << c.name;
        EXPECT_TRUE(reply.close_after) << c.name;
        EXPECT_FALSE(reply.parked) << c.name;
        EXPECT_FALSE(client.session.holds_tables()) << c.name;

        EXPECT_EQ(tables.memory_used(), charged) << c.name;
        EXPECT_EQ(read_cell(other.session, "t1", "k1"), "DATA 1") << c.name;
        for (const char *table : {"t2", "t3", "t4", "t5"}) {
            EXPECT_EQ(say(other.session, "GET " + std::string(table) + " k1"),
                      "FAILED \"no such table " + std::string(table) + "\"")
                << c.name;
        }
        say(other.session, "BEGIN");
        EXPECT_EQ(say(other.session, "GET t1 k1"), "OK") << c.name;  // free, not waiting
        say(other.session, "POP");
        say(other.session, "COMMIT");
    }
}

// Sends requests behind a plain SET in flight: each is taken, its reply
// held for the SET's answer.
void say_held(ProtocolSession &session, const std::vector<std::string> &requests) {
    for (const std::string &request : requests) {
        const Reply reply = session.handle(request + "\n");
        EXPECT_TRUE(reply.line.empty() && !reply.parked && !reply.deferred) << request;
        ASSERT_FALSE(session.is_parked()) << request;
    }
}

// The plain SETs of a pipeline reach the store before the first is answered;
// their replies come in request order, and a refused one's value is back in
// its place under the values pushed since.
TEST(StoredSession, PlainSetsGoToTheStoreBeforeTheFirstIsAnswered) {
    TableRegistry tables;
    HeldSink store;
    LoggedIn client(tables, &store);
    kept_write(client, store, "t1 k0", "0");
    say(client.session, "PUSH bottom");
    say(client.session, "PUSH 1");
    say_parked(client.session, "SET t1 k1");
    say_held(client.session, {"PUSH 2", "PUSH 3", "SET t1 k2", "PUSH 4", "TOP", "SET t1 k3"});
    EXPECT_EQ(store.pending(), 3u);
    // Below the values pushed since the last SET, the stack depends on the
    // answers: the request waits for them.
    const Reply waits = client.session.handle("TOP\n");
    EXPECT_TRUE(waits.deferred && client.session.is_parked());
    // Each answer releases the replies up to the next SET in flight.
    store.complete(true);
    ASSERT_TRUE(client.waker.woken);
    client.waker.woken = false;
    EXPECT_EQ(client.session.resume().line, "OK\nOK\nOK\n");
    EXPECT_TRUE(client.session.is_parked());
    store.complete(false);
    store.complete(true);
    ASSERT_TRUE(client.waker.woken);
    client.waker.woken = false;
    EXPECT_EQ(client.session.resume().line, "FAILED \"the disk is full\"\nOK\nDATA 4\nOK\n");
    EXPECT_FALSE(client.session.is_parked() || client.session.awaits_store());
    EXPECT_EQ(say(client.session, "TOP"), "DATA 3");  // the refused SET left it
    EXPECT_EQ(say(client.session, "POP"), "OK");
    EXPECT_EQ(say(client.session, "TOP"), "DATA 2");
    EXPECT_EQ(say(client.session, "POP"), "OK");
    EXPECT_EQ(say(client.session, "TOP"), "DATA bottom");
    EXPECT_EQ(read_cell(client.session, "t1", "k1"), "DATA 1");
    EXPECT_EQ(read_cell(client.session, "t1", "k2"), "FAILED \"Key k2 does not exist\"");
    EXPECT_EQ(read_cell(client.session, "t1", "k3"), "DATA 4");
}

// Hands the session the request that next(i) makes for i = 0, 1, ... until
// one is deferred; returns how many were taken.
template <class Next>
std::size_t taken_until_deferred(ProtocolSession &session, Next next) {
    std::size_t taken = 0;
    while (!session.handle(next(taken) + "\n").deferred && taken < 100000) {
        ++taken;
    }
    EXPECT_TRUE(session.is_parked());
    return taken;
}

// Reading ahead stops at its bounds, the SETs in flight and the bytes of
// replies held behind them; the answers release every held reply, and the
// deferred request is taken then.
TEST(StoredSession, ReadingAheadStopsAtItsBounds) {
    TableRegistry tables;
    HeldSink store;
    LoggedIn client(tables, &store);
    kept_write(client, store, "t1 k0", "0");
    const std::size_t pairs = taken_until_deferred(client.session, [](std::size_t i) {
        return i % 2 == 0 ? std::string("PUSH v") : "SET t1 k" + std::to_string(i);
    });
    EXPECT_EQ(pairs, 2 * MAX_SETS_IN_FLIGHT + 1);  // the PUSH behind the last SET too
    EXPECT_EQ(store.pending(), MAX_SETS_IN_FLIGHT);
    while (store.pending() > 0) {
        store.complete(true);
    }
    std::string replies;
    for (std::size_t i = 1; i < pairs; ++i) {
        replies += "OK\n";
    }
    EXPECT_EQ(client.session.resume().line, replies);  // the first PUSH's went out at once
    ASSERT_FALSE(client.session.is_parked());
    say_parked(client.session, "SET t1 last");

    const std::size_t held = taken_until_deferred(
        client.session, [](std::size_t i) { return std::string(i % 2 == 0 ? "PUSH v" : "POP"); });
    EXPECT_EQ(held, MAX_HELD_REPLY_BYTES / 3 + (MAX_HELD_REPLY_BYTES % 3 != 0));
    store.complete(true);
    EXPECT_EQ(client.session.resume().line.size(), 3 * (held + 1));
    EXPECT_FALSE(client.session.is_parked());
    EXPECT_EQ(say(client.session, "PUSH w"), "OK");
}

TEST(StoredSession, AWriteRefusedForMemoryIsNeverHandedToTheStore) {
    TableRegistry tables(StoredTable::empty_cost() + 1000);
    HeldSink store;
    LoggedIn client(tables, &store);
    say(client.session, "PUSH " + std::string(1000, 'v'));
    EXPECT_EQ(say(client.session, "SET t1 k1"), "FAILED \"out of memory\"");
    EXPECT_EQ(store.pending(), 0u);
    EXPECT_EQ(tables.memory_used(), 0u);
}

// A plain SET through the store, kept as soon as the store gets it: its
// reply, with the value popped again when it was refused.
std::string stored_write(Client &client, HeldSink &store, const std::string &cell,
                         const std::string &value) {
    say(client.session, "PUSH " + value);
    Reply reply = client.session.handle("SET " + cell + "\n");
    if (!reply.line.empty()) {
        say(client.session, "POP");
        return reply.line.substr(0, reply.line.size() - 1);
    }
    store.complete(true);
    return resumed(client);
}

// Two writes in flight on one key, one shrinking its value and the next one
// growing it back, while other sessions take the room that the first one
// seems to free: memory must stay within its limit, which must go on
// refusing writes.
TEST(StoredSession, RacingWritesOnOneKeyKeepMemoryWithinItsLimit) {
    constexpr std::size_t LIMIT = 8 * 1024;
    const std::string big(900, 'b');
    TableRegistry tables(LIMIT);
    HeldSink store;
    LoggedIn shrinker(tables, &store);
    LoggedIn grower(tables, &store);
    ASSERT_EQ(stored_write(shrinker, store, "t1 hot", big), "OK");
    say(shrinker.session, "PUSH s");
    say_parked(shrinker.session, "SET t1 hot");
    say(grower.session, "PUSH " + big);
    say_parked(grower.session, "SET t1 hot");
    store.complete(true);
    EXPECT_EQ(resumed(shrinker), "OK");
    // Each filler's write stays in flight behind the growing one.
    std::vector<std::unique_ptr<LoggedIn>> fillers;
    std::string refusal;
    while (refusal.empty() && fillers.size() < 1000) {
        fillers.push_back(std::make_unique<LoggedIn>(tables, &store));
        say(fillers.back()->session, "PUSH 1");
        Reply reply =
            fillers.back()->session.handle("SET t1 k" + std::to_string(fillers.size()) + "\n");
        refusal = reply.line;  // none yet for a write handed to the store
        EXPECT_LE(tables.memory_used(), LIMIT) << "filler " << fillers.size();
    }
    EXPECT_EQ(refusal, "FAILED \"out of memory\"\n");
    while (store.pending() > 0) {
        store.complete(true);
        EXPECT_LE(tables.memory_used(), LIMIT) << store.pending() << " writes left";
    }
    EXPECT_EQ(resumed(grower), "OK");
    std::string reply;
    for (int i = 0; i < 1000 && (reply.empty() || reply == "OK"); ++i) {
        reply = stored_write(shrinker, store, "t1 more" + std::to_string(i), big);
        EXPECT_LE(tables.memory_used(), LIMIT) << "write " << i;
    }
    EXPECT_EQ(reply, "FAILED \"out of memory\"");
    EXPECT_EQ(read_cell(shrinker.session, "t1", "hot"), "DATA " + big);
}

// A store that keeps every batch, in order, on a thread of its own, as the
// file store does.
class ThreadedSink final : public ChangeSink {
  public:
    ThreadedSink() : m_thread([this] { run(); }) {}
    ~ThreadedSink() {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stopping = true;
        }
        m_ready.notify_one();
        m_thread.join();
    }
    void submit(std::vector<Change> changes, SessionThread *) override {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (Change &change : changes) {
                m_queue.push_back(std::move(change.done));
            }
        }
        m_ready.notify_one();
    }

  private:
    void run() {
        std::unique_lock<std::mutex> guard(m_mutex);
        for (;;) {
            m_ready.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            ChangeCallback done = std::move(m_queue.front());
            m_queue.pop_front();
            guard.unlock();
            done(StoreResult{}, ++m_order);
            guard.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<ChangeCallback> m_queue;  // guarded by m_mutex, like m_stopping
    bool m_stopping = false;
    std::uint64_t m_order = 0;  // the store thread's own
    std::thread m_thread;
};

// Lets a session's thread wait for its waker, which the store's thread calls.
struct WaitingWaker final : Waker {
    void wake() override {
        std::lock_guard<std::mutex> guard(mutex);
        woken = true;
        changed.notify_one();
    }
    // Returns once woken, and consumes the wake-up; false after a minute.
    bool wait() {
        std::unique_lock<std::mutex> guard(mutex);
        const bool came =
            changed.wait_for(guard, std::chrono::minutes(1), [this] { return woken; });
        woken = false;
        return came;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
};

// Sessions on several threads write values of every size into a few keys
// through a store that keeps them on its own thread, so that writes in
// flight on one key shrink and grow it in every order, beside writes on the
// others: memory must stay within its small limit throughout, and end
// charged as if the last values had been written one by one.
TEST(StoredSession, WritesRacingThroughAStoreKeepMemoryWithinASmallLimit) {
    constexpr std::size_t LIMIT = 24 * 1024;
    constexpr int THREADS = 4;
    constexpr int WRITES = 1500;
    constexpr int KEYS = 40;
    TableRegistry tables(LIMIT);
    ThreadedSink store;
    {
        FlagWaker waker;
        LocalSession maker(tables, waker);  // the table exists before the race
        say(maker, "LOGIN u1");
        say(maker, "CREATE t1");
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            WaitingWaker waker;
            LocalSession session(tables, waker, &store);
            say(session, "LOGIN u1");
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < WRITES; ++i) {
                const std::string key = "k" + std::to_string(random() % KEYS);
                say(session, "PUSH " + std::string(1 + random() % 900, 'a' + t));
                Reply reply = session.handle("SET t1 " + key + "\n");
                if (awaits_reply(session, reply)) {
                    ASSERT_TRUE(waker.wait()) << "write " << i;
                    reply = session.resume();
                }
                EXPECT_TRUE(reply.line == "OK\n" || reply.line == "FAILED \"out of memory\"\n")
                    << reply.line;
                if (reply.line != "OK\n") {
                    say(session, "POP");
                }
                ASSERT_LE(tables.memory_used(), LIMIT) << "thread " << t << ", write " << i;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    TableRegistry serial;
    LoggedIn reader(tables);
    LoggedIn writer(serial);
    say(writer.session, "CREATE t1");
    for (int k = 0; k < KEYS; ++k) {
        const std::string key = "k" + std::to_string(k);
        const std::string shown = read_cell(reader.session, "t1", key);
        if (shown.rfind("DATA ", 0) == 0) {
            say(writer.session, "PUSH " + shown.substr(5));
            EXPECT_EQ(say(writer.session, "SET t1 " + key), "OK");
        }
    }
    EXPECT_EQ(tables.memory_used(), serial.memory_used());
}

// A store that keeps each batch inside submit(), before it returns.
class InstantSink final : public ChangeSink {
  public:
    void submit(std::vector<Change> changes, SessionThread *) override {
        for (const Change &change : changes) {
            change.done(StoreResult{}, ++m_order);
        }
    }

  private:
    std::uint64_t m_order = 0;
};

// An event-loop thread as its sessions see it: the end of a turn, and the
// tasks posted to it, run when the test says.
class TurnThread final : public SessionThread {
  public:
    void post(std::function<void()> task) override { m_tasks.push_back(std::move(task)); }
    void at_turn_end(TurnEnd &hook) override { m_hooks.push_back(&hook); }
    void end_turn() {
        for (TurnEnd *hook : std::exchange(m_hooks, {})) hook->end_turn();
    }
    // Runs the tasks posted so far; returns how many there were.
    std::size_t run_tasks() {
        std::vector<std::function<void()>> tasks = std::exchange(m_tasks, {});
        for (const auto &task : tasks) task();
        return tasks.size();
    }

  private:
    std::vector<TurnEnd *> m_hooks;
    std::vector<std::function<void()>> m_tasks;
};

struct TurnWaker final : Waker {
    explicit TurnWaker(SessionThread &served_by) : thread_(served_by) {}
    void wake() override { woken = true; }
    SessionThread *thread() override { return &thread_; }
    SessionThread &thread_;
    bool woken = false;
};

// A store that keeps what it is handed until the test completes it, then
// posts each hand-off's outcomes to its thread as one task.
class PostingSink final : public ChangeSink {
  public:
    void submit(std::vector<Change> changes, SessionThread *thread) override {
        m_handed.push_back({std::move(changes), thread});
    }
    // The size of each hand-off so far.
    std::vector<std::size_t> hand_offs() const {
        std::vector<std::size_t> sizes;
        for (const auto &handed : m_handed) sizes.push_back(handed.first.size());
        return sizes;
    }
    void keep_all() {
        for (auto &[changes, thread] : std::exchange(m_handed, {})) {
            ASSERT_NE(thread, nullptr);
            thread->post([changes = std::move(changes), this] {
                for (const Change &change : changes) change.done(StoreResult{}, ++m_order);
            });
        }
    }

  private:
    std::vector<std::pair<std::vector<Change>, SessionThread *>> m_handed;
    std::uint64_t m_order = 0;
};

// The sessions of one thread hand the store their changes together once the
// turn ends, and get the outcomes back on that thread, in one task.
TEST(StoredSession, TheSessionsOfAThreadHandOverTheirChangesOncePerTurn) {
    TableRegistry tables;
    PostingSink store;
    LocalSessionFactory factory(tables, &store);
    TurnThread turn;
    TurnWaker waker_a(turn), waker_b(turn);
    std::unique_ptr<ProtocolSession> a = factory.open(waker_a), b = factory.open(waker_b);
    say(*a, "LOGIN u1");
    say(*b, "LOGIN u2");
    say_parked(*a, "CREATE t1");
    turn.end_turn();
    store.keep_all();
    EXPECT_EQ(turn.run_tasks(), 1u);
    ASSERT_TRUE(waker_a.woken);
    EXPECT_EQ(a->resume().line, "OK\n");

    waker_a.woken = false;
    say(*a, "PUSH 1");
    say_parked(*a, "SET t1 k1");
    say(*b, "PUSH 2");
    say_parked(*b, "SET t1 k2");
    EXPECT_EQ(store.hand_offs(), std::vector<std::size_t>{}) << "handed over before the turn ended";
    turn.end_turn();
    EXPECT_EQ(store.hand_offs(), std::vector<std::size_t>{2});
    store.keep_all();
    EXPECT_FALSE(waker_a.woken || waker_b.woken);
    EXPECT_EQ(turn.run_tasks(), 1u);
    ASSERT_TRUE(waker_a.woken && waker_b.woken);
    EXPECT_EQ(a->resume().line, "OK\n");
    EXPECT_EQ(b->resume().line, "OK\n");
    EXPECT_EQ(say(*a, "GET t1 k2"), "OK");
    EXPECT_EQ(say(*a, "TOP"), "DATA 2");
    EXPECT_EQ(say(*b, "GET t1 k1"), "OK");
    EXPECT_EQ(say(*b, "TOP"), "DATA 1");
}

// Every change goes to such a store too: a plain SET on a free table above
// all, which begins under the table's lock. Run on a thread of its own so
// that a deadlock fails the test instead of hanging it.
TEST(StoredSession, AStoreThatKeepsAChangeInsideSubmitDoesNotHoldUpItsSession) {
    struct World {
        TableRegistry tables;
        InstantSink store;
        LoggedIn client{tables, &store};
    };
    auto world = std::make_shared<World>();  // left to the thread if it hangs
    std::promise<std::vector<std::string>> replies;
    std::future<std::vector<std::string>> got = replies.get_future();
    std::thread driver([world, replies = std::move(replies)]() mutable {
        std::vector<std::string> lines;
        // The first SET makes the table, the second finds it free.
        for (const char *request :
             {"PUSH 1", "SET t1 k1", "PUSH 2", "SET t1 k1", "GET t1 k1", "TOP", "CREATE t2",
              "BEGIN", "SET t2 k1", "PUSH 3", "SET t1 k1", "COMMIT", "GET t2 k1", "TOP"}) {
            Reply reply = world->client.session.handle(std::string(request) + "\n");
            while (awaits_reply(world->client.session, reply) && world->client.waker.woken) {
                world->client.waker.woken = false;
                reply = world->client.session.resume();
            }
            lines.push_back(awaits_reply(world->client.session, reply) ? "parked" : reply.line);
        }
        replies.set_value(lines);
    });
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        driver.detach();
        FAIL() << "the session never came back from a change";
    }
    driver.join();
    EXPECT_EQ(got.get(), (std::vector<std::string>{"OK\n", "OK\n", "OK\n", "OK\n", "OK\n",
                                                   "DATA 2\n", "OK\n", "OK\n", "OK\n", "OK\n",
                                                   "OK\n", "OK\n", "OK\n", "DATA 2\n"}));
}

// A COMMIT of many cells takes many turns. Between them another session is
// served at once on another table, while a reader of the committing table
// waits until the commit is whole.
TEST(StoredSession, ALargeCommitLetsOthersGoOnBetweenItsTurnsAndIsSeenWhole) {
    constexpr int CELLS = 20000;
    const auto key = [](int i) { return "k" + std::to_string(i); };
    for (const bool stored : {false, true}) {
        const std::string shown = stored ? "with a store" : "in memory";
        TableRegistry tables;
        HeldSink store;
        ChangeSink *const sink = stored ? &store : nullptr;
        LoggedIn committer(tables, sink);
        LoggedIn other(tables, sink);
        for (const char *cell : {"t1 k0", "t2 k1"}) {
            say(other.session, "PUSH old");
            Reply reply = other.session.handle("SET " + std::string(cell) + "\n");
            if (stored) {
                store.complete(true);
                reply = other.session.resume();
            }
            ASSERT_EQ(reply.line, "OK\n") << shown;
        }
        say(committer.session, "BEGIN");
        for (int i = 0; i < CELLS; ++i) {
            say(committer.session, "PUSH v" + std::to_string(i));
            ASSERT_EQ(say(committer.session, "SET t1 " + key(i)), "OK") << shown;
        }
        std::vector<std::unique_ptr<LoggedIn>> readers;
        Reply reply = committer.session.handle("COMMIT\n");
        int turns = 1;
        for (; reply.parked; ++turns) {
            if (stored && store.pending() == 1) {
                EXPECT_FALSE(committer.waker.woken) << shown;
                EXPECT_EQ(store.next().at(0).cells.size(), static_cast<std::size_t>(CELLS));
                store.complete(true);
            }
            ASSERT_TRUE(committer.waker.woken) << shown << ", turn " << turns;
            EXPECT_EQ(read_cell(other.session, "t2", "k1"), "DATA old") << shown;
            readers.push_back(std::make_unique<LoggedIn>(tables, sink));
            const int read = readers.size() % 2 == 0 ? 0 : CELLS - 1;
            say_parked(readers.back()->session, "GET t1 " + key(read));
            committer.waker.woken = false;
            reply = committer.session.resume();
        }
        EXPECT_EQ(reply.line, "OK\n") << shown;
        EXPECT_GT(turns, 4) << shown;
        for (std::size_t r = 0; r < readers.size(); ++r) {
            const int read = (r + 1) % 2 == 0 ? 0 : CELLS - 1;
            EXPECT_EQ(resumed(*readers[r]), "OK") << shown << ", reader " << r;
            EXPECT_EQ(say(readers[r]->session, "TOP"), "DATA v" + std::to_string(read)) << shown;
        }
    }
}

// A session that ends in the middle of a COMMIT (its connection closed) leaves
// it undone while nothing is decided, and whole once it is: in memory from
// the first turn, with a store once the store has kept it.
TEST(StoredSession, ASessionGoneInTheMiddleOfACommitLeavesItUndoneOrWhole) {
    constexpr int CELLS = 100;
    struct Case {
        const char *name;
        bool stored;
        bool kept;  // the store kept the batch before the session ended
        const char *left;
    };
    const Case cases[] = {
        {"in memory, between turns", false, false, "new"},
        {"with a store, while copying", true, false, "old"},
        {"with a store, kept, between turns", true, true, "new"},
    };
    for (const Case &c : cases) {
        TableRegistry tables;
        HeldSink store;
        ChangeSink *const sink = c.stored ? &store : nullptr;
        LoggedIn reader(tables, sink);
        for (int i = 0; i < CELLS; ++i) {
            say(reader.session, "PUSH old");
            Reply reply = reader.session.handle("SET t1 k" + std::to_string(i) + "\n");
            if (c.stored) {
                store.complete(true);
                reply = reader.session.resume();
                reader.waker.woken = false;
            }
            ASSERT_EQ(reply.line, "OK\n") << c.name;
        }
        const std::size_t charged = tables.memory_used();
        {
            FlagWaker waker;
            LocalSession committer(tables, waker, sink, 1024);
            say(committer, "LOGIN u1");
            say(committer, "BEGIN");
            for (int i = 0; i < CELLS; ++i) {
                say(committer, "PUSH new");
                say(committer, "SET t1 k" + std::to_string(i));
            }
            Reply reply = committer.handle("COMMIT\n");
            while (c.kept && store.pending() == 0) {
                ASSERT_TRUE(reply.parked && waker.woken) << c.name;
                waker.woken = false;
                reply = committer.resume();
            }
            if (c.kept) {
                store.complete(true);
                waker.woken = false;
                reply = committer.resume();
            }
            ASSERT_TRUE(reply.parked) << c.name;
        }
        EXPECT_EQ(store.pending(), 0u) << c.name;
        for (int i : {0, CELLS - 1}) {
            EXPECT_EQ(read_cell(reader.session, "t1", "k" + std::to_string(i)),
                      "DATA " + std::string(c.left))
                << c.name;
        }
        EXPECT_EQ(tables.memory_used(), charged) << c.name;
        say(reader.session, "BEGIN");
        EXPECT_EQ(say(reader.session, "GET t1 k0"), "OK") << c.name;  // free, not waiting
    }
}

// The copy of a transaction's changes for the store is charged to the
// budget as well: a COMMIT that cannot pay for it fails and changes nothing.
TEST(StoredSession, ACommitWhoseCopyForTheStoreCannotBePaidIsRolledBack) {
    constexpr std::size_t LIMIT = 64 * 1024;
    TableRegistry tables(LIMIT);
    HeldSink store;
    LoggedIn client(tables, &store);
    kept_write(client, store, "t2 k1", "old");
    const std::size_t charged = tables.memory_used();
    say(client.session, "BEGIN");
    for (int i = 0; tables.memory_used() < LIMIT * 2 / 3; ++i) {
        say(client.session, "PUSH " + std::string(500, 'v'));
        ASSERT_EQ(say(client.session, "SET t1 k" + std::to_string(i)), "OK") << i;
    }
    say(client.session, "PUSH new");
    say(client.session, "SET t2 k1");
    EXPECT_EQ(say(client.session, "COMMIT"), "FAILED \"out of memory; transaction rolled back\"");
    EXPECT_EQ(store.pending(), 0u);
    EXPECT_FALSE(client.session.in_transaction());
    EXPECT_EQ(tables.memory_used(), charged);
    EXPECT_EQ(read_cell(client.session, "t2", "k1"), "DATA old");
}

// The owner of a session keeps it until the store's answer has come and been
// resumed, as a connection does at a stop or after its socket failed; ended
// then, the session leaves memory as the store left the file: a table made by
// a kept change is there, with its value, and free; one the store refused is
// not there at all.
TEST(StoredSession, ASessionEndedOnceAnsweredLeavesItsTablesAsTheStoreKeptThem) {
    struct Case {
        std::string name;
        std::vector<std::string> before;  // answered at once
        std::string change;               // waits for the store
        bool kept;
        std::string seen;  // read_cell t1 k1 afterwards
    };
    const std::string no_table = "FAILED \"no such table t1\"";
    const Case cases[] = {
        {"a plain SET, kept", {"PUSH 1"}, "SET t1 k1", true, "DATA 1"},
        {"a plain SET, refused", {"PUSH 1"}, "SET t1 k1", false, no_table},
        {"a CREATE, kept", {}, "CREATE t1", true, "FAILED \"Key k1 does not exist\""},
        {"a CREATE, refused", {}, "CREATE t1", false, no_table},
        {"a COMMIT, kept", {"BEGIN", "PUSH 1", "SET t1 k1"}, "COMMIT", true, "DATA 1"},
        {"a COMMIT, refused", {"BEGIN", "PUSH 1", "SET t1 k1"}, "COMMIT", false, no_table},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        TableRegistry tables;
        HeldSink store;
        auto client = std::make_unique<LoggedIn>(tables, &store);
        for (const std::string &request : test.before) {
            ASSERT_EQ(say(client->session, request), "OK") << request;
        }
        say_parked(client->session, test.change);
        store.complete(test.kept);
        EXPECT_EQ(resumed(*client).substr(0, 2), test.kept ? "OK" : "FA");
        client.reset();
        LoggedIn other(tables, &store);
        say(other.session, "BEGIN");  // a table left owned would make the GET wait
        EXPECT_EQ(read_cell(other.session, "t1", "k1"), test.seen);
    }
}

}  // namespace
