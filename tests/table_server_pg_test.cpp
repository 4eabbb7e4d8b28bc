// table_server with its tables in PostgreSQL (-d postgresql://...), as
// processes: the protocol dialogues, several servers on one database, a
// server killed and PostgreSQL restarted under load, the pool's limits, and
// the refusals at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dialogue_player.h"
#include "line_client.h"
#include "message.h"
#include "message_serialization.h"
#include "postgres_server.h"
#include "process_runner.h"
#include "protocol_dialogues.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::ChildProcess;
using tablekit_test::Dialogue;
using tablekit_test::DialogueName;
using tablekit_test::LineClient;
using tablekit_test::ProcessResult;
using tablekit_test::program_path;
using tablekit_test::query_value;
using tablekit_test::replies_within;
using tablekit_test::ServerProcess;
using tablekit_test::SharedDialogue;

// Long enough for anything that does not wait for a lock or a time limit: a
// bound that only a hang reaches.
constexpr auto HANG = 30s;

// Each test has a database of its own on the suite's PostgreSQL.
class PgServerTest : public tablekit_test::PostgresTest {
  protected:
    void SetUp() override {
        PostgresTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_uri = postgres().create_database();
    }
    // A server on the test's database, with further options.
    std::unique_ptr<ServerProcess> server(std::vector<std::string> options = {}) const {
        options.insert(options.begin(), {"-d", m_uri});
        return std::make_unique<ServerProcess>(options);
    }
    bool wait_for_lock_waiters(int count) const {
        return tablekit_test::wait_for_lock_waiters(m_uri, count, HANG);
    }

    std::string m_uri;
};

class PgServerDialogue : public PgServerTest, public testing::WithParamInterface<Dialogue> {};

TEST_P(PgServerDialogue, RepliesAsTheServersOwnTablesDo) {
    auto served = server();
    tablekit_test::play_dialogue(*served, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Protocol, PgServerDialogue,
                         testing::ValuesIn(tablekit_test::protocol_dialogues()), DialogueName());

class PgSharedDialogue : public PgServerTest, public testing::WithParamInterface<SharedDialogue> {};

TEST_P(PgSharedDialogue, RepliesAsTheServersOwnTablesDo) {
    auto served = server();
    tablekit_test::StoreTraits store;
    store.until_waiting = [this](int waiting) { return wait_for_lock_waiters(waiting); };
    store.picks_deadlock_victim = true;
    tablekit_test::play_shared_dialogue(*served, GetParam(), store);
}

INSTANTIATE_TEST_SUITE_P(Protocol, PgSharedDialogue,
                         testing::ValuesIn(tablekit_test::shared_dialogues()), DialogueName());

class PgRace : public PgServerTest, public testing::WithParamInterface<tablekit_test::Race> {};

TEST_P(PgRace, GivesOnlyTheAnswersOfTheServersOwnTables) {
    auto served = server();
    tablekit_test::play_race(*served, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Protocol, PgRace, testing::ValuesIn(tablekit_test::shared_races()),
                         DialogueName());

// One request line as a client's codec writes it.
std::string request_line(MessageType type, std::initializer_list<std::string> arguments) {
    std::string line;
    MessageSerialization::encode(Message(type, arguments), line);
    line.pop_back();  // LineClient::request adds the newline
    return line;
}

TEST_F(PgServerTest, TextsThatLookLikeSqlStayData) {
    struct Case {
        const char *name;
        std::string table;
        std::string key;
        std::string value;
    };
    // Names are identifiers, so SQL can come only in values; names can still
    // be SQL's words and the store's own tables' names. Values hold no spaces.
    const std::vector<Case> cases = {
        {"quotes", "t1", "k1", "it's'\"quoted\"'"},
        {"statement", "t1", "k2", "');DROP/**/TABLE/**/tablekit.cells;--"},
        {"condition", "t1", "k3", "x'OR'1'='1"},
        {"placeholders and escapes", "t1", "k4", "$1\\'E'\\\\'$$;$2"},
        {"the store's names", "tables", "cells", "tablekit.tables"},
        {"SQL's words", "DROP", "SELECT", "DELETE;COMMIT;"},
    };
    auto served = server();
    {
        LineClient client(served->port());
        ASSERT_EQ(client.request("LOGIN u1"), "OK\n");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(client.request(request_line(MessageType::PUSH, {c.value})), "OK\n");
            EXPECT_EQ(client.request(request_line(MessageType::SET, {c.table, c.key})), "OK\n");
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(client.request(request_line(MessageType::GET, {c.table, c.key})), "OK\n");
            std::string data;
            MessageSerialization::encode(Message(MessageType::DATA, {c.value}), data);
            EXPECT_EQ(client.request("TOP"), data);
        }
    }
    EXPECT_EQ(query_value(m_uri, "SELECT count(*) FROM tablekit.cells"),
              std::to_string(cases.size()));
    tablekit_test::expect_clean_stop(*served, served->port());
}

// Any client of the database may write the cells; two servers share them.
TEST_F(PgServerTest, AValueNoReplyCanCarryFailsItsGetAndBothServersGoOn) {
    auto first = server();
    auto second = server();
    LineClient a(first->port());
    LineClient b(second->port());
    for (LineClient *client : {&a, &b}) {
        ASSERT_EQ(client->request("LOGIN u1"), "OK\n");
        ASSERT_EQ(client->request("PUSH v1"), "OK\n");
    }
    for (const char *request : {"PUSH v2", "SET t1 good", "PUSH v0", "SET t1 bad"}) {
        ASSERT_EQ(a.request(request), "OK\n") << request;
    }
    const std::string unsendable_reply = std::string(tablekit_test::UNSENDABLE_REPLY) + "\n";
    for (const auto &unsendable : tablekit_test::unsendable_values()) {
        SCOPED_TRACE(unsendable.name);
        query_value(m_uri, "UPDATE tablekit.cells SET value = " +
                               tablekit_test::bytea_literal(unsendable.value) +
                               " WHERE key = 'bad'::bytea");
        for (LineClient *client : {&a, &b}) {
            EXPECT_EQ(client->request("GET t1 bad"), unsendable_reply);
            EXPECT_EQ(client->request("TOP"), "DATA v1\n");
            EXPECT_EQ(client->request("GET t1 good"), "OK\n");
            EXPECT_EQ(client->request("TOP"), "DATA v2\n");
            EXPECT_EQ(client->request("POP"), "OK\n");
        }
    }
    tablekit_test::expect_clean_stop(*first, first->port());
    tablekit_test::expect_clean_stop(*second, second->port());
}

TEST_F(PgServerTest, StartLineNamesTheTargetButNeverThePassword) {
    const std::string prefix = "postgresql://";
    const std::string target = m_uri.substr(prefix.size());
    const std::string user = target.substr(0, target.find('@'));
    ServerProcess served({"-d", prefix + user + ":sekrit" + target.substr(user.size()), "-P", "3"});
    const ProcessResult result = served.stop();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_NE(tablekit_test::without_log_times(result.err)
                  .find("\ntable_server: tables in PostgreSQL at " + target +
                        " over at most 3 connections and one more\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("sekrit"), std::string::npos) << result.err;
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
    // -m bounds the server's own memory, which holds no table of PostgreSQL's.
    EXPECT_EQ(tablekit_test::start_line(result.err),
              "table_server: started on 127.0.0.1:" + served.port() + " with " +
                  std::to_string(tablekit_test::usable_cpus().size()) +
                  " workers; at most 10000 connections; transactions end after 5 s idle or 30 s "
                  "holding a table\n");
}

// With a low descriptor limit the cap leaves room for the pool: every admitted client's table
// requests are served, and the next client is refused as past the cap.
TEST_F(PgServerTest, DescriptorLimitLeavesRoomForThePool) {
    constexpr int LIMIT = 64;
    ServerProcess served({"-d", m_uri, "-w", "2", "-P", "4"}, 10s, LIMIT);
    const std::string start = tablekit_test::start_line(served.process().errors_so_far());
    const long cap = tablekit_test::announced_cap(start);
    EXPECT_NE(start.find(" with 2 workers; at most " + std::to_string(cap) +
                         " connections (lowered from 10000 to fit the limit of " +
                         std::to_string(LIMIT) + " open files); transactions "),
              std::string::npos)
        << start;
    // The process's own descriptors (workers, log, the store's loop and the limits of its
    // calls) take the rest.
    ASSERT_GE(cap, LIMIT - 32);
    ASSERT_LE(cap, LIMIT - 15);  // the pool's 4 + 1 kept out
    std::vector<std::unique_ptr<LineClient>> clients;
    for (long i = 0; i < cap; ++i) {
        clients.push_back(std::make_unique<LineClient>(served.port()));
        clients.back()->send("LOGIN u1\nPUSH " + std::to_string(i) + "\nSET t1 k" +
                             std::to_string(i) + "\nGET t1 k" + std::to_string(i) + "\nTOP\n");
    }
    LineClient refused(served.port());
    EXPECT_EQ(refused.read_line(HANG), "ERROR \"too many connections\"\n");
    for (long i = 0; i < cap; ++i) {
        for (int reply = 0; reply < 4; ++reply) {
            ASSERT_EQ(clients[i]->read_line(HANG), "OK\n") << "connection " << i;
        }
        ASSERT_EQ(clients[i]->read_line(HANG), "DATA " + std::to_string(i) + "\n");
    }
    clients.clear();
    tablekit_test::expect_clean_stop(served, served.port());
}

// program 127.0.0.1 PORT u1 OPERANDS, with -t first when the operands begin with it.
std::vector<std::string> tool(const std::string &program, const ServerProcess &server,
                              std::vector<std::string> operands) {
    std::vector<std::string> argv{program_path(program)};
    if (!operands.empty() && operands.front() == "-t") {
        argv.push_back("-t");
        operands.erase(operands.begin());
    }
    argv.insert(argv.end(), {"127.0.0.1", server.port(), "u1"});
    argv.insert(argv.end(), operands.begin(), operands.end());
    return argv;
}

ProcessResult run_tool(const std::string &program, const ServerProcess &server,
                       const std::vector<std::string> &operands) {
    tablekit_test::ProcessOptions options;
    options.time_limit = HANG;
    return tablekit_test::run_process(tool(program, server, operands), options);
}

void expect_success(const ProcessResult &result, const std::string &out) {
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
}

// A server that was killed: it must have died of the signal and nothing else.
void expect_killed(ServerProcess &server) {
    const ProcessResult result = server.stop();
    EXPECT_EQ(result.term_signal, SIGKILL);
}

TEST_F(PgServerTest, TwoServersOnOneDatabaseCountEveryTransactionalBump) {
    constexpr int RUNS = 64;
    constexpr long START = 1000;
    auto first = server();
    auto second = server();
    expect_success(run_tool("store_datum", *first, {"t1", "k1", std::to_string(START)}), "");
    std::vector<std::unique_ptr<ChildProcess>> bumps;
    for (int i = 0; i < RUNS; ++i) {
        const ServerProcess &target = i % 2 == 0 ? *first : *second;
        tablekit_test::ProcessOptions options;
        options.time_limit = HANG;
        bumps.push_back(std::make_unique<ChildProcess>(
            tool("bump_datum", target, {"-t", "t1", "k1"}), options));
    }
    for (auto &bump : bumps) {
        const ProcessResult result = bump->wait();
        ASSERT_FALSE(result.timed_out) << "a bump_datum hung";
        expect_success(result, "");
    }
    expect_success(run_tool("fetch_datum", *second, {"t1", "k1"}),
                   std::to_string(START + RUNS) + "\n");
    tablekit_test::expect_clean_stop(*first, first->port());
    tablekit_test::expect_clean_stop(*second, second->port());
}

TEST_F(PgServerTest, KilledServersTransactionFreesItsTablesForTheOther) {
    auto doomed = server();
    auto survivor = server();
    expect_success(run_tool("store_datum", *survivor, {"t1", "k1", "1"}), "");
    LineClient holder(doomed->port());
    for (const char *request : {"LOGIN u1", "BEGIN", "PUSH 9", "SET t1 k1"}) {
        ASSERT_EQ(holder.request(request), "OK\n") << request;
    }
    LineClient waiter(survivor->port());
    ASSERT_EQ(waiter.request("LOGIN u2"), "OK\n");
    waiter.send("GET t1 k1\n");
    ASSERT_TRUE(wait_for_lock_waiters(1));

    doomed->process().send_signal(SIGKILL);
    std::string line;
    ASSERT_TRUE(replies_within(waiter, HANG, line));
    EXPECT_EQ(line, "OK\n");
    EXPECT_EQ(waiter.request("TOP"), "DATA 1\n");  // the dead server's change was undone
    expect_killed(*doomed);
    tablekit_test::expect_clean_stop(*survivor, survivor->port());
}

// A transaction whose request waits for a table past its server's -T is rolled back and its
// connection closed without a reply, whichever store keeps the tables. On the server's own
// tables the holder is on the same server, so it starts holding well after the waiter does;
// on PostgreSQL it is on another server, with a longer -T.
TEST_F(PgServerTest, TransactionWaitingPastTheHoldLimitIsClosedWithoutAReplyOnEitherStore) {
    const std::vector<std::string> hasty_limits = {"-T", "2", "-i", "60"};
    for (const bool in_postgres : {false, true}) {
        SCOPED_TRACE(in_postgres ? "PostgreSQL" : "the server's own tables");
        std::unique_ptr<ServerProcess> hasty = in_postgres
                                                   ? server(hasty_limits)
                                                   : std::make_unique<ServerProcess>(hasty_limits);
        std::unique_ptr<ServerProcess> patient = in_postgres ? server({"-T", "60"}) : nullptr;
        ServerProcess &holders_server = in_postgres ? *patient : *hasty;
        LineClient waiter(hasty->port());
        for (const char *request : {"LOGIN u1", "BEGIN", "PUSH 1", "SET t2 k1"}) {
            ASSERT_EQ(waiter.request(request), "OK\n") << request;
        }
        const auto waiter_holds = std::chrono::steady_clock::now();
        if (!in_postgres) {
            // Not idle meanwhile: only the hold limit may end it.
            while (std::chrono::steady_clock::now() < waiter_holds + 1s) {
                ASSERT_EQ(waiter.request("TOP"), "FAILED \"stack is empty\"\n");
            }
        }
        LineClient holder(holders_server.port());
        for (const char *request : {"LOGIN u2", "BEGIN", "PUSH 9", "SET t1 k1"}) {
            ASSERT_EQ(holder.request(request), "OK\n") << request;
        }
        waiter.send("GET t1 k1\n");
        EXPECT_TRUE(waiter.closed_by_peer(HANG));
        // At its limit, which the server counts from a moment before the client saw the OK.
        EXPECT_GE(std::chrono::steady_clock::now() - waiter_holds, 1800ms);
        LineClient reader(holders_server.port());
        ASSERT_EQ(reader.request("LOGIN u3"), "OK\n");
        EXPECT_EQ(reader.request("GET t2 k1"), "FAILED \"no such table t2\"\n");
        if (in_postgres) {
            EXPECT_EQ(holder.request("COMMIT"), "OK\n");
        }
    }
}

// Writers that run store_datum in a loop, each against one of the servers and
// on keys of its own, and keep what was acknowledged and how the others failed.
class Writers {
  public:
    static constexpr int MOST = 8;
    // Precondition: 0 < count <= MOST.
    Writers(const std::vector<const ServerProcess *> &servers, int count) {
        m_acknowledged.resize(static_cast<std::size_t>(count));
        m_failures.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            const ServerProcess &server = *servers[static_cast<std::size_t>(i) % servers.size()];
            m_threads.emplace_back([this, i, &server] { write(i, server); });
        }
    }
    ~Writers() { stop(); }

    // Waits until every writer has had more acknowledgements than it has
    // now; false when the limit passes first.
    bool wait_for_progress(std::chrono::milliseconds limit) {
        std::vector<std::size_t> before;
        for (std::size_t i = 0; i < m_acknowledged.size(); ++i)
            before.push_back(m_counts[i].load());
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (std::size_t i = 0; i < before.size(); ++i) {
            while (m_counts[i].load() <= before[i]) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(10ms);
            }
        }
        return true;
    }
    void stop() {
        m_stop = true;
        for (auto &thread : m_threads) thread.join();
        m_threads.clear();
    }
    // After stop(): each writer's acknowledged keys (the value is the key),
    // and the standard error of each run that failed.
    const std::vector<std::vector<std::string>> &acknowledged() const { return m_acknowledged; }
    const std::vector<std::vector<std::string>> &failures() const { return m_failures; }

  private:
    void write(int writer, const ServerProcess &server) {
        const auto index = static_cast<std::size_t>(writer);
        for (int n = 0; !m_stop; ++n) {
            const std::string key = "w" + std::to_string(writer) + "_" + std::to_string(n);
            const ProcessResult result = run_tool("store_datum", server, {"t1", key, key});
            if (result.exited && result.exit_status == 0) {
                m_acknowledged[index].push_back(key);
                ++m_counts[index];
            } else {
                m_failures[index].push_back(result.err);
            }
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_counts[MOST] = {};
    std::vector<std::vector<std::string>> m_acknowledged;
    std::vector<std::vector<std::string>> m_failures;
    std::vector<std::thread> m_threads;
};

TEST_F(PgServerTest, RestartedPostgresLosesNothingAcknowledgedAndBothServersRecover) {
    constexpr int WRITERS = 4;
    auto first = server();
    auto second = server();
    {
        Writers writers({first.get(), second.get()}, WRITERS);
        ASSERT_TRUE(writers.wait_for_progress(HANG));
        postgres().stop();
        std::this_thread::sleep_for(300ms);  // requests meet no PostgreSQL meanwhile
        postgres().start();
        EXPECT_TRUE(writers.wait_for_progress(HANG)) << "a server did not recover";
        writers.stop();

        LineClient reader(first->port());
        ASSERT_EQ(reader.request("LOGIN u1"), "OK\n");
        std::size_t acknowledged = 0;
        for (int i = 0; i < WRITERS; ++i) {
            for (const std::string &key : writers.acknowledged()[static_cast<std::size_t>(i)]) {
                ASSERT_EQ(reader.request("GET t1 " + key), "OK\n") << key << " was lost";
                ASSERT_EQ(reader.request("POP"), "OK\n");
                ++acknowledged;
            }
            // A write whose COMMIT was under way as PostgreSQL stopped may
            // have been committed: its connection is closed without a reply.
            for (const std::string &err : writers.failures()[static_cast<std::size_t>(i)]) {
                EXPECT_TRUE(err == "Error: store unavailable\n" ||
                            err == "Error: failed to read response\n\n")
                    << err;
            }
        }
        EXPECT_GE(acknowledged, 2u * WRITERS);
    }
    tablekit_test::expect_clean_stop(*first, first->port());
    tablekit_test::expect_clean_stop(*second, second->port());
}

// Many clients at once on a pool of one connection: each request waits for
// it, and none fails.
TEST_F(PgServerTest, OneConnectionServesManyClientsInTurn) {
    constexpr int CLIENTS = 32;
    auto served = server({"-P", "1"});
    {
        std::vector<std::unique_ptr<LineClient>> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            clients.push_back(std::make_unique<LineClient>(served->port()));
            const std::string n = std::to_string(i);
            clients.back()->send("LOGIN u1\nPUSH " + n + "\nSET t1 k" + n + "\nGET t1 k" + n +
                                 "\nTOP\n");
        }
        for (int i = 0; i < CLIENTS; ++i) {
            SCOPED_TRACE("client " + std::to_string(i));
            for (const std::string &reply : std::vector<std::string>{
                     "OK\n", "OK\n", "OK\n", "OK\n", "DATA " + std::to_string(i) + "\n"}) {
                ASSERT_EQ(clients[static_cast<std::size_t>(i)]->read_line(HANG), reply);
            }
        }
    }
    tablekit_test::expect_clean_stop(*served, served->port());
}

// Ten transactions on a pool of two: two hold the connections, the others
// wait for one, and each is served once one before it commits.
TEST_F(PgServerTest, TransactionsBeyondThePoolWaitForAConnection) {
    constexpr int CLIENTS = 10;
    auto served = server({"-P", "2", "-T", "20"});
    {
        std::vector<std::unique_ptr<LineClient>> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            clients.push_back(std::make_unique<LineClient>(served->port()));
            clients.back()->send("LOGIN u1\nBEGIN\nPUSH 1\nSET t" + std::to_string(i) + " k1\n");
            for (int reply = 0; reply < 3; ++reply) {
                ASSERT_EQ(clients.back()->read_line(HANG), "OK\n");
            }
        }
        std::set<std::size_t> waiting;
        for (std::size_t i = 0; i < clients.size(); ++i) waiting.insert(i);
        const auto deadline = std::chrono::steady_clock::now() + HANG;
        while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
            std::vector<std::size_t> served_now;
            for (std::size_t i : waiting) {
                std::string line;
                if (replies_within(*clients[i], 20ms, line)) {
                    EXPECT_EQ(line, "OK\n") << "client " << i;
                    served_now.push_back(i);
                }
            }
            EXPECT_LE(served_now.size(), 2u) << "more transactions than connections";
            for (std::size_t i : served_now) {
                EXPECT_EQ(clients[i]->request("COMMIT"), "OK\n") << "client " << i;
                waiting.erase(i);
            }
        }
        EXPECT_TRUE(waiting.empty()) << waiting.size() << " transactions never served";
    }
    EXPECT_EQ(query_value(m_uri, "SELECT count(*) FROM tablekit.cells"), std::to_string(CLIENTS));
    tablekit_test::expect_clean_stop(*served, served->port());
}

// The threads of a running process, from /proc; -1 when they cannot be counted.
long thread_count(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    }
    return -1;
}

// One thread drives the whole pool: a server with every one of twelve connections busy has no
// more threads than one with a single connection.
TEST_F(PgServerTest, PoolConnectionsAddNoThreads) {
    constexpr int CONNECTIONS = 12;
    auto small = server({"-w", "2", "-P", "1"});
    auto large = server({"-w", "2", "-P", std::to_string(CONNECTIONS)});
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < CONNECTIONS; ++i) {
        clients.push_back(std::make_unique<LineClient>(large->port()));
        clients.back()->send("LOGIN u1\nBEGIN\nPUSH 1\nSET t" + std::to_string(i) + " k1\n");
    }
    // Each transaction holds a connection of its own from its first SET.
    for (auto &client : clients) {
        for (int reply = 0; reply < 4; ++reply) {
            ASSERT_EQ(client->read_line(HANG), "OK\n");
        }
    }
    LineClient one(small->port());
    EXPECT_EQ(one.request("LOGIN u1"), "OK\n");
    EXPECT_EQ(one.request("PUSH 1"), "OK\n");
    EXPECT_EQ(one.request("SET apart k1"), "OK\n");  // a table that no transaction holds
    const long small_threads = thread_count(small->process().pid());
    ASSERT_GT(small_threads, 0);
    EXPECT_EQ(thread_count(large->process().pid()), small_threads);
    for (auto &client : clients) EXPECT_EQ(client->request("COMMIT"), "OK\n");
    tablekit_test::expect_clean_stop(*large, large->port());
    tablekit_test::expect_clean_stop(*small, small->port());
}

ProcessResult run_server(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{program_path("table_server"), "-p", "0"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    tablekit_test::ProcessOptions options;
    options.time_limit = HANG;
    return tablekit_test::run_process(argv, options);
}

// Needs no PostgreSQL: nothing listens on port 1.
TEST(PgServerStart, UnusableStoreIsOneLineAndStatus1WithoutThePassword) {
    struct Case {
        const char *name;
        const char *uri;
        const char *err;
    };
    const Case cases[] = {
        {"unreachable", "postgresql://alice:sekrit@127.0.0.1:1/shop",
         "table_server: cannot connect to PostgreSQL at alice@127.0.0.1:1/shop: connection to "
         "server at \"127.0.0.1\", port 1 failed: Connection refused\n"},
        {"password in the query", "postgres://alice@127.0.0.1:1/shop?password=sekrit",
         "table_server: cannot connect to PostgreSQL at alice@127.0.0.1:1/shop: connection to "
         "server at \"127.0.0.1\", port 1 failed: Connection refused\n"},
        {"unknown option", "postgresql://alice:sekrit@127.0.0.1:1/shop?no_such_option=sekrit",
         "table_server: not a PostgreSQL connection URI\n"},
        {"unclosed address", "postgresql://alice:sekrit@[::1/shop",
         "table_server: not a PostgreSQL connection URI\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = run_server({"-d", c.uri});
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(tablekit_test::without_log_times(result.err), c.err);
    }
}

// The layout of the previous version, as its servers made it.
const char *const SCHEMA_V1 =
    "CREATE SCHEMA tablekit;"
    "CREATE TABLE tablekit.schema_version (version integer NOT NULL);"
    "CREATE TABLE tablekit.names (name bytea PRIMARY KEY);"
    "CREATE TABLE tablekit.tables (name bytea PRIMARY KEY REFERENCES tablekit.names (name));"
    "CREATE TABLE tablekit.cells (table_name bytea NOT NULL REFERENCES tablekit.tables (name),"
    "  key bytea NOT NULL, value bytea NOT NULL, PRIMARY KEY (table_name, key));"
    "INSERT INTO tablekit.schema_version VALUES (1);"
    "INSERT INTO tablekit.names VALUES ('t1');"
    "INSERT INTO tablekit.tables VALUES ('t1');"
    "INSERT INTO tablekit.cells VALUES ('t1', 'k1', 'v1')";

// A schema that this server did not make, or of another version, is refused at start, and
// left as it was.
TEST_F(PgServerTest, SchemaOfNoOrAnotherVersionIsRefusedInPlainWords) {
    struct Case {
        const char *name;
        const char *setup;  // run on the tables that a server made, or on none
        bool made_by_server;
        const char *complaint;
    };
    const Case cases[] = {
        {"no version", "DELETE FROM tablekit.schema_version", true,
         "have no schema version: tablekit.schema_version is empty"},
        {"the previous version", SCHEMA_V1, false,
         "have schema version 1, this server reads version 2"},
        {"a newer version", "UPDATE tablekit.schema_version SET version = 3", true,
         "have schema version 3, this server reads version 2"},
        {"version 0", "UPDATE tablekit.schema_version SET version = 0", true,
         "have schema version 0, this server reads version 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uri = postgres().create_database();
        if (c.made_by_server) {
            ServerProcess made({"-d", uri});
        }
        query_value(uri, c.setup);
        const auto layout = [&] {
            return query_value(uri,
                               "SELECT string_agg(table_name || ':' || column_name, ','"
                               " ORDER BY table_name, column_name) FROM information_schema.columns"
                               " WHERE table_schema = 'tablekit'");
        };
        const std::string before = layout();
        const ProcessResult result = run_server({"-d", uri});
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(tablekit_test::without_log_times(result.err),
                  "table_server: the tables at " + uri.substr(13) + " " + c.complaint + "\n");
        EXPECT_EQ(layout(), before);
    }
}

// The upgrade from the previous version, as the README gives it, keeps every table and cell.
TEST_F(PgServerTest, PreviousVersionUpgradedAsTheReadmeSaysIsServedWhole) {
    query_value(m_uri, SCHEMA_V1);
    query_value(m_uri,
                "BEGIN;"
                "ALTER TABLE tablekit.names"
                "  ADD COLUMN id integer GENERATED ALWAYS AS IDENTITY UNIQUE;"
                "UPDATE tablekit.schema_version SET version = 2 WHERE version = 1;"
                "COMMIT");
    auto served = server();
    {
        LineClient client(served->port());
        for (const char *request : {"LOGIN u1", "GET t1 k1"}) {
            ASSERT_EQ(client.request(request), "OK\n") << request;
        }
        EXPECT_EQ(client.request("TOP"), "DATA v1\n");
        for (const char *request :
             {"BEGIN", "PUSH v2", "SET t1 k1", "PUSH v3", "SET t2 k1", "COMMIT"}) {
            EXPECT_EQ(client.request(request), "OK\n") << request;
        }
    }
    EXPECT_EQ(query_value(m_uri, "SELECT count(DISTINCT id) FROM tablekit.names"), "2");
    tablekit_test::expect_clean_stop(*served, served->port());
}

}  // namespace
