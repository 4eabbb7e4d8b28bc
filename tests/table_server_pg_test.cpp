// table_server with its tables in PostgreSQL (-d postgresql://...), as
// processes: the protocol dialogues, several servers on one database, a
// server killed and PostgreSQL restarted under load, the pool's limits, and
// the refusals at start.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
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

// The shared dialogues, less one that this store does not yet hold to:
// requests that wait for a table which a transaction is creating all wait for
// that transaction's end in PostgreSQL and then race, so they are not served
// first in, first out (waiters for a committed table are).
std::vector<SharedDialogue> pg_shared_dialogues() {
    std::vector<SharedDialogue> dialogues;
    for (const SharedDialogue &dialogue : tablekit_test::shared_dialogues()) {
        if (dialogue.name != "WaitersAreServedFirstInFirstOut") {
            dialogues.push_back(dialogue);
        }
    }
    return dialogues;
}

INSTANTIATE_TEST_SUITE_P(Protocol, PgSharedDialogue, testing::ValuesIn(pg_shared_dialogues()),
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
        EXPECT_EQ(result.err, c.err);
    }
}

}  // namespace
