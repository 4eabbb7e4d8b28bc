#include "pg_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pg_connection.h"
#include "postgres_server.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using tablekit_test::query_value;
using tablekit_test::wait_for_lock_waiters;

// Long enough for anything that does not wait for a lock: a bound that only a
// hang reaches.
constexpr auto HANG = 30s;

StoreDeadline in(std::chrono::milliseconds time) { return steady_clock::now() + time; }
StoreDeadline far() { return in(std::chrono::milliseconds(HANG) * 2); }

// One operation's result, awaited by the test.
class Pending {
  public:
    StoreCallback callback() {
        auto promise = m_promise;
        return [promise](StoreResult result) { promise->set_value(std::move(result)); };
    }
    bool ready() const { return m_future.wait_for(0s) == std::future_status::ready; }
    // The result, or a test failure when none comes within the limit.
    StoreResult wait(std::chrono::milliseconds limit = HANG) {
        if (m_future.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "no result within " << limit.count() << " ms";
            StoreResult none;
            none.status = StoreStatus::failed;
            none.error = "(no result)";
            return none;
        }
        return m_future.get();
    }

  private:
    std::shared_ptr<std::promise<StoreResult>> m_promise =
        std::make_shared<std::promise<StoreResult>>();
    std::future<StoreResult> m_future = m_promise->get_future();
};

// Each operation run to its end, on the store (plain) or a transaction.
template <class Target>
StoreResult get(Target &target, const std::string &table, const std::string &key) {
    Pending pending;
    target.get(table, key, far(), pending.callback());
    return pending.wait();
}
template <class Target>
StoreResult set(Target &target, const std::string &table, const std::string &key,
                const std::string &value) {
    Pending pending;
    target.set(table, key, value, far(), pending.callback());
    return pending.wait();
}
template <class Target>
StoreResult create(Target &target, const std::string &table) {
    Pending pending;
    target.create(table, far(), pending.callback());
    return pending.wait();
}
StoreResult commit(PgTransaction &tx) {
    Pending pending;
    tx.commit(far(), pending.callback());
    return pending.wait();
}

const char *status_name(StoreStatus status) {
    switch (status) {
        case StoreStatus::ok:
            return "ok";
        case StoreStatus::no_table:
            return "no_table";
        case StoreStatus::table_exists:
            return "table_exists";
        case StoreStatus::no_key:
            return "no_key";
        case StoreStatus::failed:
            return "failed";
        case StoreStatus::unknown:
            return "unknown";
    }
    return "?";
}

std::string describe(const StoreResult &result) {
    std::string text = status_name(result.status);
    if (!result.error.empty()) text += " \"" + result.error + "\"";
    if (result.rolled_back) text += " (rolled back)";
    return text;
}

void expect_value(const StoreResult &result, const std::string &value) {
    EXPECT_EQ(result.status, StoreStatus::ok) << describe(result);
    EXPECT_EQ(result.value, value);
}

void expect_status(const StoreResult &result, StoreStatus status) {
    EXPECT_EQ(result.status, status) << describe(result);
}

void expect_failure(const StoreResult &result, const std::string &error, bool rolled_back) {
    EXPECT_EQ(result.status, StoreStatus::failed) << describe(result);
    EXPECT_EQ(result.error, error);
    EXPECT_EQ(result.rolled_back, rolled_back);
}

// Commits tx, or drops it, which rolls it back; either way the handle goes.
void end(std::unique_ptr<PgTransaction> &tx, bool commits) {
    if (commits) expect_status(commit(*tx), StoreStatus::ok);
    tx.reset();
}

std::string all_high_bytes() {
    std::string bytes;
    for (int byte = 0x80; byte <= 0xff; ++byte) {
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

// Failures to start need no PostgreSQL: nothing listens on port 1.
TEST(PgStoreStart, RefusesWithATextThatNamesTheTargetButNotThePassword) {
    struct Case {
        const char *name;
        const char *uri;
        const char *prefix;
    };
    const Case cases[] = {
        {"unreachable", "postgresql://alice:sekrit@127.0.0.1:1/shop?connect_timeout=5",
         "cannot connect to PostgreSQL at alice@127.0.0.1:1/shop: "},
        {"unreachable, password in the query",
         "postgresql://alice@127.0.0.1:1/shop?password=sekrit",
         "cannot connect to PostgreSQL at alice@127.0.0.1:1/shop: "},
        {"not a URI", "postgresql://alice:sekrit@127.0.0.1:1/shop?no_such_option=sekrit",
         "not a PostgreSQL connection URI"},
    };
    for (const Case &c : cases) {
        try {
            PgStore store(c.uri);
            ADD_FAILURE() << c.name << ": started";
        } catch (const PgStoreError &error) {
            const std::string text = error.what();
            EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << ": " << text;
            EXPECT_EQ(text.find("sekrit"), std::string::npos) << c.name << ": " << text;
        }
    }
}

// Each test has a database of its own, empty until a store opens it.
class PgStoreTest : public tablekit_test::PostgresTest {
  protected:
    void SetUp() override {
        PostgresTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_uri = postgres().create_database();
    }
    // The database's URI; with an application name, its connections can be
    // counted in pg_stat_activity.
    std::string uri(const std::string &application = "") const {
        return application.empty() ? m_uri : m_uri + "?application_name=" + application;
    }
    // Waits until the application has count connections; false when the
    // limit passes first.
    bool wait_for_connections(const std::string &application, int count) const {
        const auto deadline = steady_clock::now() + HANG;
        do {
            const std::string open = query_value(m_uri,
                                                 "SELECT count(*) FROM pg_stat_activity WHERE "
                                                 "application_name = '" +
                                                     application + "'");
            if (open == std::to_string(count)) return true;
            std::this_thread::sleep_for(10ms);
        } while (steady_clock::now() < deadline);
        return false;
    }
    bool wait_for_lock_waiters(int count) const {
        return tablekit_test::wait_for_lock_waiters(m_uri, count, HANG);
    }

    std::string m_uri;
};

TEST_F(PgStoreTest, KeepsBytesExactlyAndNeverRunsThemAsSql) {
    struct Case {
        const char *name;
        std::string table;
        std::string key;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"plain", "t1", "k1", "v1"},
        {"quotes", "t'1\"", "k'\"'", "it's \"quoted\""},
        {"statement in the value", "t2", "k1", "'); DROP TABLE tablekit.cells; --"},
        {"statement in the table", "t'; DELETE FROM tablekit.tables; --", "k;1", "v;1"},
        {"statement in the key", "t3", "k' OR '1'='1", "x"},
        {"placeholders and escapes", "$1", "\\x00", "$2 \\' E'\\\\'"},
        {"high bytes", all_high_bytes(), all_high_bytes(), all_high_bytes()},
        {"zero bytes", std::string("t\0z", 3), std::string("\0", 1), std::string("a\0\xff", 3)},
        {"empty key and value", "t4", "", ""},
    };
    PgStore store(uri());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_status(set(store, c.table, c.key, c.value), StoreStatus::ok);
        expect_value(get(store, c.table, c.key), c.value);
        std::unique_ptr<PgTransaction> tx = store.begin();
        const std::string changed = c.value + "'";
        expect_status(set(*tx, c.table, c.key, changed), StoreStatus::ok);
        expect_value(get(*tx, c.table, c.key), changed);
        expect_status(commit(*tx), StoreStatus::ok);
        expect_value(get(store, c.table, c.key), changed);
    }
    // Every cell is there, and nothing else ran.
    EXPECT_EQ(query_value(m_uri, "SELECT count(*) FROM tablekit.cells"),
              std::to_string(cases.size()));
    EXPECT_EQ(query_value(m_uri,
                          "SELECT encode(value, 'hex') FROM tablekit.cells"
                          " WHERE table_name = '\\x74007a' AND key = '\\x00'"),
              "6100ff27");
}

TEST_F(PgStoreTest, PlainOperationsFollowTheTablesRules) {
    struct Step {
        const char *what;
        std::function<StoreResult(PgStore &)> run;
        StoreStatus status;
        const char *value;
    };
    const Step steps[] = {
        {"get from a missing table", [](PgStore &s) { return get(s, "t1", "k1"); },
         StoreStatus::no_table, ""},
        {"create", [](PgStore &s) { return create(s, "t1"); }, StoreStatus::ok, ""},
        {"create again", [](PgStore &s) { return create(s, "t1"); }, StoreStatus::table_exists, ""},
        {"get a missing key", [](PgStore &s) { return get(s, "t1", "k1"); }, StoreStatus::no_key,
         ""},
        {"set", [](PgStore &s) { return set(s, "t1", "k1", "1"); }, StoreStatus::ok, ""},
        {"get", [](PgStore &s) { return get(s, "t1", "k1"); }, StoreStatus::ok, "1"},
        {"set makes a table", [](PgStore &s) { return set(s, "t2", "k1", "2"); }, StoreStatus::ok,
         ""},
        {"create a table that set made", [](PgStore &s) { return create(s, "t2"); },
         StoreStatus::table_exists, ""},
        {"overwrite", [](PgStore &s) { return set(s, "t2", "k1", "3"); }, StoreStatus::ok, ""},
        {"get the new value", [](PgStore &s) { return get(s, "t2", "k1"); }, StoreStatus::ok, "3"},
    };
    PgStore store(uri());
    for (const Step &step : steps) {
        const StoreResult result = step.run(store);
        EXPECT_EQ(result.status, step.status) << step.what << ": " << describe(result);
        EXPECT_EQ(result.value, step.value) << step.what;
    }
}

TEST_F(PgStoreTest, TransactionSeesItsOwnWritesAndPublishesThemOnlyByCommit) {
    struct Case {
        const char *name;
        bool commits;
        const char *after;  // the value a plain get sees afterwards
    };
    const Case cases[] = {{"commit", true, "new"}, {"dropped", false, "old"}};
    PgStore store(uri());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_status(set(store, "t1", "k1", "old"), StoreStatus::ok);
        std::unique_ptr<PgTransaction> tx = store.begin();
        expect_status(set(*tx, "t1", "k1", "new"), StoreStatus::ok);
        expect_value(get(*tx, "t1", "k1"), "new");
        expect_status(get(*tx, "t1", "k9"), StoreStatus::no_key);
        expect_status(create(*tx, "t1"), StoreStatus::table_exists);
        end(tx, c.commits);
        expect_value(get(store, "t1", "k1"), c.after);
    }
}

TEST_F(PgStoreTest, ManyStoresStartingTogetherOnAnEmptyDatabaseAllStart) {
    constexpr int STORES = 8;
    std::mutex mutex;
    std::condition_variable all_ready;
    int ready = 0;
    std::vector<std::string> failures(STORES);
    std::vector<std::thread> starters;
    for (int i = 0; i < STORES; ++i) {
        starters.emplace_back([&, i] {
            {
                // All start at once, so that they race for the schema.
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                all_ready.notify_all();
                all_ready.wait(lock, [&] { return ready == STORES; });
            }
            try {
                PgStore store(uri(), 1);
                const StoreResult result = set(store, "t1", "k" + std::to_string(i), "v");
                if (result.status != StoreStatus::ok) failures[i] = describe(result);
            } catch (const std::exception &error) {
                failures[i] = error.what();
            }
        });
    }
    for (std::thread &starter : starters) {
        starter.join();
    }
    for (int i = 0; i < STORES; ++i) {
        EXPECT_EQ(failures[i], "") << "store " << i;
    }
    EXPECT_EQ(query_value(m_uri, "SELECT count(*) FROM tablekit.cells"), std::to_string(STORES));
    EXPECT_EQ(
        query_value(m_uri, "SELECT string_agg(version::text, ',') FROM tablekit.schema_version"),
        "2");
}

TEST_F(PgStoreTest, RefusesTablesOfAnotherSchemaVersion) {
    { PgStore first(uri()); }
    query_value(m_uri, "UPDATE tablekit.schema_version SET version = 1");
    try {
        PgStore store(uri());
        ADD_FAILURE() << "started";
    } catch (const PgStoreError &error) {
        EXPECT_NE(std::string(error.what()).find("schema version 1"), std::string::npos)
            << error.what();
    }
}

TEST_F(PgStoreTest, ExhaustedPoolMakesRequestsWaitUntilAConnectionIsFreeOrTheirDeadline) {
    constexpr int POOL = 2;
    PgStore store(uri("pool_test"), POOL);
    std::vector<std::unique_ptr<PgTransaction>> holders;
    for (int i = 0; i < POOL; ++i) {
        holders.push_back(store.begin());
        expect_status(set(*holders.back(), "t" + std::to_string(i), "k1", "v"), StoreStatus::ok);
    }
    Pending patient;
    store.get("t9", "k1", far(), patient.callback());
    const auto start = steady_clock::now();
    Pending hasty;
    store.get("t9", "k1", in(500ms), hasty.callback());
    expect_failure(hasty.wait(), STORE_BUSY, false);
    EXPECT_GE(steady_clock::now() - start, 500ms);
    EXPECT_FALSE(patient.ready());

    expect_status(commit(*holders[0]), StoreStatus::ok);
    expect_status(patient.wait(), StoreStatus::no_table);
    expect_status(commit(*holders[1]), StoreStatus::ok);
    // The connection that set the schema up may take a moment to go.
    EXPECT_TRUE(wait_for_connections("pool_test", POOL));
}

TEST_F(PgStoreTest, TransactionOnOneServerMakesAnotherServersRequestsWait) {
    struct Case {
        const char *name;
        std::function<void(PgStore &, StoreCallback)> start;
        StoreStatus status;
        const char *value;
    };
    const std::vector<Case> cases = {
        {"plain get",
         [](PgStore &s, StoreCallback done) { s.get("t1", "k1", far(), std::move(done)); },
         StoreStatus::ok, "new"},
        {"plain set",
         [](PgStore &s, StoreCallback done) { s.set("t1", "k2", "x", far(), std::move(done)); },
         StoreStatus::ok, ""},
        {"plain get of a table being created",
         [](PgStore &s, StoreCallback done) { s.get("t2", "k1", far(), std::move(done)); },
         StoreStatus::ok, "new"},
    };
    PgStore one(uri());
    PgStore other(uri());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_status(set(one, "t1", "k1", "old"), StoreStatus::ok);
        std::unique_ptr<PgTransaction> tx = one.begin();
        expect_status(set(*tx, "t1", "k1", "new"), StoreStatus::ok);
        expect_status(set(*tx, "t2", "k1", "new"), StoreStatus::ok);
        Pending waiting;
        c.start(other, waiting.callback());
        ASSERT_TRUE(wait_for_lock_waiters(1));
        EXPECT_FALSE(waiting.ready());
        expect_status(commit(*tx), StoreStatus::ok);
        const StoreResult result = waiting.wait();
        EXPECT_EQ(result.status, c.status) << describe(result);
        EXPECT_EQ(result.value, c.value);
        query_value(m_uri, "DELETE FROM tablekit.cells WHERE table_name = 't2'");
        query_value(m_uri, "DELETE FROM tablekit.tables WHERE name = 't2'");
    }
}

TEST_F(PgStoreTest, TransactionWaitsForAnotherServersTransactionFirstInFirstOut) {
    struct Case {
        const char *name;
        const char *table;
        bool committed_before;     // else the first transaction creates it
        bool first_holds_another;  // the first transaction holds t0 before it uses the table
    };
    const Case cases[] = {
        {"committed table", "t1", true, false},
        {"table created by the first use of a transaction", "t2", false, false},
        {"table created by a transaction that holds another", "t3", false, true},
    };
    PgStore one(uri());
    PgStore other(uri());
    // A lost order may show only now and then: rounds.
    constexpr int ROUNDS = 5;
    for (int round = 0; round < ROUNDS; ++round) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::string table = c.table + std::to_string(round);
            if (c.committed_before) expect_status(set(one, table, "k1", "1"), StoreStatus::ok);
            std::unique_ptr<PgTransaction> first = one.begin();
            if (c.first_holds_another) expect_status(set(*first, "t0", "k1", "0"), StoreStatus::ok);
            expect_status(set(*first, table, "k1", "2"), StoreStatus::ok);
            std::unique_ptr<PgTransaction> second = other.begin();
            Pending second_get;
            second->get(table, "k1", far(), second_get.callback());
            ASSERT_TRUE(wait_for_lock_waiters(1));
            Pending plain_set;
            one.set(table, "k1", "3", far(), plain_set.callback());
            ASSERT_TRUE(wait_for_lock_waiters(2));

            expect_status(commit(*first), StoreStatus::ok);
            expect_value(second_get.wait(), "2");
            EXPECT_FALSE(plain_set.ready());
            expect_status(set(*second, table, "k1", "4"), StoreStatus::ok);
            expect_status(commit(*second), StoreStatus::ok);
            expect_status(plain_set.wait(), StoreStatus::ok);
            expect_value(get(other, table, "k1"), "3");
        }
    }
}

TEST_F(PgStoreTest, GetOfAMissingTableLeavesNoTraceAndCreateWaitsForItsCreator) {
    PgStore one(uri());
    PgStore other(uri());
    expect_status(get(one, "t1", "k1"), StoreStatus::no_table);
    std::unique_ptr<PgTransaction> reader = one.begin();
    expect_status(get(*reader, "t1", "k1"), StoreStatus::no_table);
    expect_status(commit(*reader), StoreStatus::ok);
    EXPECT_EQ(query_value(m_uri, "SELECT count(*) FROM tablekit.names"), "0");

    struct Case {
        const char *name;
        bool commits;
        StoreStatus create;  // what a create that waited for the creator finds
    };
    const Case cases[] = {{"creator commits", true, StoreStatus::table_exists},
                          {"creator dropped", false, StoreStatus::ok}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string table = c.commits ? "t2" : "t3";
        std::unique_ptr<PgTransaction> creator = one.begin();
        expect_status(create(*creator, table), StoreStatus::ok);
        Pending waiting;
        other.create(table, far(), waiting.callback());
        ASSERT_TRUE(wait_for_lock_waiters(1));
        end(creator, c.commits);
        expect_status(waiting.wait(), c.create);
        // An existing table, even one a transaction holds, is reported at once.
        std::unique_ptr<PgTransaction> holder = one.begin();
        expect_status(set(*holder, table, "k1", "1"), StoreStatus::ok);
        expect_status(create(other, table), StoreStatus::table_exists);
        expect_status(commit(*holder), StoreStatus::ok);
    }
}

// A transaction that uses a new name records it first, whatever it did before, and holds the
// new table against every other server until it commits.
TEST_F(PgStoreTest, TransactionRecordsANewNameWhateverItHoldsAndOwnsItsTable) {
    struct Case {
        const char *name;
        std::function<void(PgTransaction &)> before;
    };
    const std::vector<Case> cases = {
        {"first use", [](PgTransaction &) {}},
        {"after a get that found nothing",
         [](PgTransaction &tx) {
             expect_status(get(tx, "t0", "k9"), StoreStatus::no_key);
             expect_status(get(tx, "missing", "k1"), StoreStatus::no_table);
         }},
        {"holding another table",
         [](PgTransaction &tx) { expect_status(set(tx, "t0", "k1", "held"), StoreStatus::ok); }},
    };
    PgStore one(uri());
    PgStore other(uri());
    expect_status(set(one, "t0", "k1", "0"), StoreStatus::ok);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string table = "new" + std::to_string(i);
        std::unique_ptr<PgTransaction> tx = one.begin();
        c.before(*tx);
        expect_status(set(*tx, table, "k1", "v"), StoreStatus::ok);
        Pending waiting;
        other.get(table, "k1", far(), waiting.callback());
        ASSERT_TRUE(wait_for_lock_waiters(1));
        EXPECT_FALSE(waiting.ready());
        expect_status(commit(*tx), StoreStatus::ok);
        expect_value(waiting.wait(), "v");
    }
    EXPECT_EQ(query_value(m_uri, "SELECT count(*) FROM tablekit.names"),
              std::to_string(1 + cases.size()));
}

TEST_F(PgStoreTest, GetOfAMissingKeyInATransactionLeavesTheTableFree) {
    PgStore one(uri());
    PgStore other(uri());
    expect_status(set(one, "t1", "k1", "1"), StoreStatus::ok);
    std::unique_ptr<PgTransaction> tx = one.begin();
    expect_status(get(*tx, "t1", "k9"), StoreStatus::no_key);
    expect_status(set(other, "t1", "k1", "2"), StoreStatus::ok);
    expect_value(get(*tx, "t1", "k1"), "2");
    expect_status(commit(*tx), StoreStatus::ok);
}

TEST_F(PgStoreTest, DroppedTransactionRollsBackAndRemovesTheTablesItCreated) {
    PgStore one(uri());
    PgStore other(uri());
    std::unique_ptr<PgTransaction> tx = one.begin();
    expect_status(set(*tx, "t1", "k1", "1"), StoreStatus::ok);
    expect_status(create(*tx, "t2"), StoreStatus::ok);
    Pending waiting;
    other.get("t1", "k1", far(), waiting.callback());
    ASSERT_TRUE(wait_for_lock_waiters(1));
    tx.reset();
    expect_status(waiting.wait(), StoreStatus::no_table);
    expect_status(get(other, "t2", "k1"), StoreStatus::no_table);
    expect_status(create(other, "t2"), StoreStatus::ok);
}

TEST_F(PgStoreTest, DroppedTransactionStopsWaitingAndFreesWhatItHeld) {
    PgStore one(uri());
    PgStore other(uri());
    std::unique_ptr<PgTransaction> holder = one.begin();
    expect_status(set(*holder, "t1", "k1", "1"), StoreStatus::ok);
    std::unique_ptr<PgTransaction> waiter = other.begin();
    expect_status(set(*waiter, "t2", "k1", "2"), StoreStatus::ok);
    Pending waiting;
    waiter->get("t1", "k1", far(), waiting.callback());
    ASSERT_TRUE(wait_for_lock_waiters(1));
    waiter.reset();
    // Its wait ends at once rather than when the holder ends.
    expect_failure(waiting.wait(), rollback_text(STORE_UNAVAILABLE, true), true);
    expect_status(get(one, "t2", "k1"), StoreStatus::no_table);
    expect_status(set(*holder, "t2", "k1", "3"), StoreStatus::ok);
    expect_status(commit(*holder), StoreStatus::ok);
    expect_value(get(other, "t2", "k1"), "3");
}

TEST_F(PgStoreTest, LockWaitPastTheDeadlineFailsAndRollsBack) {
    PgStore one(uri());
    PgStore other(uri());
    std::unique_ptr<PgTransaction> holder = one.begin();
    expect_status(set(*holder, "t1", "k1", "1"), StoreStatus::ok);
    Pending plain;
    other.get("t1", "k1", in(300ms), plain.callback());
    expect_failure(plain.wait(), "timed out waiting for table t1", false);
    std::unique_ptr<PgTransaction> tx = other.begin();
    expect_status(set(*tx, "t2", "k1", "2"), StoreStatus::ok);
    Pending in_tx;
    tx->get("t1", "k1", in(300ms), in_tx.callback());
    expect_failure(in_tx.wait(), "timed out waiting for table t1; transaction rolled back", true);
    expect_status(get(one, "t2", "k1"), StoreStatus::no_table);
    expect_status(commit(*holder), StoreStatus::ok);
}

// Every form of a table's lock, taken by the name's row or by the id the store knows, sets the
// request's lock timeout before it waits: past its deadline, a request that waits for a table
// fails as a timeout, never as a store that does not answer.
TEST_F(PgStoreTest, EveryLockWaitEndsAtTheRequestsDeadline) {
    // Starts the request; returns its transaction, if any, which must live until the answer.
    using Start = std::function<std::unique_ptr<PgTransaction>(PgStore &, StoreCallback)>;
    struct Case {
        const char *name;
        Start start;
        bool in_transaction;
        const char *table;
    };
    const std::vector<Case> cases = {
        {"plain get",
         [](PgStore &s, StoreCallback done) {
             s.get("t1", "k1", in(300ms), std::move(done));
             return nullptr;
         },
         false, "t1"},
        {"plain set",
         [](PgStore &s, StoreCallback done) {
             s.set("t1", "k1", "x", in(300ms), std::move(done));
             return nullptr;
         },
         false, "t1"},
        {"plain create",
         [](PgStore &s, StoreCallback done) {
             s.create("t2", in(300ms), std::move(done));
             return nullptr;
         },
         false, "t2"},
        {"get in a transaction",
         [](PgStore &s, StoreCallback done) {
             std::unique_ptr<PgTransaction> tx = s.begin();
             tx->get("t1", "k1", in(300ms), std::move(done));
             return tx;
         },
         true, "t1"},
        {"set in a transaction",
         [](PgStore &s, StoreCallback done) {
             std::unique_ptr<PgTransaction> tx = s.begin();
             tx->set("t1", "k1", "x", in(300ms), std::move(done));
             return tx;
         },
         true, "t1"},
        {"create in a transaction",
         [](PgStore &s, StoreCallback done) {
             std::unique_ptr<PgTransaction> tx = s.begin();
             tx->create("t2", in(300ms), std::move(done));
             return tx;
         },
         true, "t2"},
    };
    PgStore holding(uri());
    expect_status(set(holding, "t1", "k1", "1"), StoreStatus::ok);
    PgStore knowing(uri());  // knows the ids of t1 and t2, which have rows in names
    expect_value(get(knowing, "t1", "k1"), "1");
    {
        std::unique_ptr<PgTransaction> undone = knowing.begin();
        expect_status(create(*undone, "t2"), StoreStatus::ok);
    }
    std::unique_ptr<PgTransaction> holder = holding.begin();
    expect_status(set(*holder, "t1", "k1", "2"), StoreStatus::ok);
    expect_status(create(*holder, "t2"), StoreStatus::ok);
    for (const Case &c : cases) {
        for (const bool knows : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (knows ? ", id known" : ", id looked up"));
            PgStore fresh(uri());
            Pending waiting;
            const std::unique_ptr<PgTransaction> tx =
                c.start(knows ? knowing : fresh, waiting.callback());
            expect_failure(waiting.wait(),
                           std::string("timed out waiting for table ") + c.table +
                               (c.in_transaction ? "; transaction rolled back" : ""),
                           c.in_transaction);
        }
    }
    expect_status(commit(*holder), StoreStatus::ok);
    expect_value(get(knowing, "t1", "k1"), "2");
}

// A plain get that runs in its pipeline's implicit transaction gets the database's default
// isolation. Where that is stricter than read committed, a get that waited for a table still
// reads what the holder committed, and so do the gets after it on the same connections.
TEST_F(PgStoreTest, PlainGetReadsWhatItWaitedForWhateverTheDefaultIsolation) {
    for (const char *isolation : {"repeatable read", "serializable"}) {
        SCOPED_TRACE(isolation);
        query_value(m_uri, std::string("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET "
                                       "default_transaction_isolation = %L', "
                                       "current_database(), '") +
                               isolation + "'); END $$");
        PgStore one(uri());
        PgStore other(uri());
        expect_status(set(one, "t1", "k1", "old"), StoreStatus::ok);
        for (const char *value : {"new", "newer"}) {
            std::unique_ptr<PgTransaction> tx = one.begin();
            expect_status(set(*tx, "t1", "k1", value), StoreStatus::ok);
            Pending waiting;
            other.get("t1", "k1", far(), waiting.callback());
            ASSERT_TRUE(wait_for_lock_waiters(1));
            expect_status(commit(*tx), StoreStatus::ok);
            expect_value(waiting.wait(), value);
        }
    }
}

// A plain set is one statement for the table and its cell, in one transaction: when writing
// the cell fails, the table that the set would have made is not there either.
TEST_F(PgStoreTest, PlainSetThatFailsWritingTheCellLeavesNothing) {
    PgStore store(uri());
    expect_status(set(store, "t1", "k1", "1"), StoreStatus::ok);
    query_value(m_uri,
                "CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS"
                " $$ BEGIN RAISE EXCEPTION 'refused' USING ERRCODE = 'P0001'; END $$;"
                " CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON tablekit.cells FOR EACH ROW"
                " WHEN (NEW.key = 'refused') EXECUTE FUNCTION public.refuse()");
    for (const char *table : {"t1", "t2"}) {
        SCOPED_TRACE(table);
        expect_failure(set(store, table, "refused", "x"), "store failed with SQLSTATE P0001",
                       false);
        expect_status(get(store, table, "refused"),
                      table == std::string("t1") ? StoreStatus::no_key : StoreStatus::no_table);
    }
    EXPECT_EQ(query_value(m_uri, "SELECT count(*) FROM tablekit.tables"), "1");
    expect_value(get(store, "t1", "k1"), "1");
    expect_status(set(store, "t2", "k1", "2"), StoreStatus::ok);
    expect_value(get(store, "t2", "k1"), "2");
}

// Every name has an id of its own that never changes, and a table's lock is its name's alone:
// a transaction holding every other table blocks none of the rest.
TEST_F(PgStoreTest, NoTwoTableNamesShareALock) {
    constexpr int NAMES = 200;
    const auto name = [](int i) { return "t" + std::to_string(i); };
    const std::string ids_sql =
        "SELECT string_agg(convert_from(name, 'UTF8') || '=' || id, ',' ORDER BY name)"
        " FROM tablekit.names";
    std::string ids;
    {
        PgStore first(uri());
        for (int i = 0; i < NAMES / 2; ++i) {
            expect_status(set(first, name(i), "k1", "v"), StoreStatus::ok);
        }
        ids = query_value(m_uri, ids_sql);
    }
    PgStore one(uri());
    PgStore other(uri());
    for (int i = NAMES / 2; i < NAMES; ++i) {
        expect_status(set(i % 2 == 0 ? one : other, name(i), "k1", "v"), StoreStatus::ok);
    }
    EXPECT_EQ(query_value(m_uri, "SELECT count(DISTINCT id) FROM tablekit.names"),
              std::to_string(NAMES));
    // The first ids, as the first store left them.
    const std::string all_ids = "," + query_value(m_uri, ids_sql) + ",";
    std::size_t start = 0;
    int checked = 0;
    for (std::size_t end = ids.find(','); start < ids.size(); end = ids.find(',', start)) {
        const std::string entry = ids.substr(start, end - start);
        EXPECT_NE(all_ids.find("," + entry + ","), std::string::npos) << entry;
        start = end == std::string::npos ? ids.size() : end + 1;
        ++checked;
    }
    EXPECT_EQ(checked, NAMES / 2);

    std::unique_ptr<PgTransaction> holder = one.begin();
    for (int i = 0; i < NAMES; i += 2) {
        expect_value(get(*holder, name(i), "k1"), "v");
    }
    EXPECT_EQ(query_value(m_uri, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"
                                 " AND classid = " + std::to_string(PG_LOCK_SPACE) +
                                     " AND objsubid = 2 AND mode = 'ExclusiveLock' AND granted"),
              std::to_string(NAMES / 2));
    for (int i = 1; i < NAMES; i += 2) {
        Pending free_table;
        other.set(name(i), "k1", "w", in(HANG), free_table.callback());
        expect_status(free_table.wait(), StoreStatus::ok);
    }
    Pending held;
    other.get(name(0), "k1", far(), held.callback());
    EXPECT_TRUE(wait_for_lock_waiters(1));
    expect_status(commit(*holder), StoreStatus::ok);
    expect_value(held.wait(), "v");
}

// Readers share a table, yet one that comes after a transaction waiting for it waits behind
// that transaction, however many readers still hold the table: first in, first out. Another
// program's session on the table's documented lock stands for a long read of another server.
TEST_F(PgStoreTest, PlainGetAfterAWaitingTransactionWaitsForItWhileOthersRead) {
    PgStore store(uri());
    expect_status(set(store, "t1", "k1", "1"), StoreStatus::ok);
    PgSettings settings;
    settings.uri = m_uri;
    PgConnection reader(settings);
    run_now(reader.connect());
    run_now(reader.run_script("BEGIN"));
    const std::string lock = "SELECT pg_advisory_xact_lock_shared(" +
                             std::to_string(PG_LOCK_SPACE) +
                             ", id) FROM tablekit.names WHERE name = 't1'";
    run_now(reader.run_script(lock.c_str()));
    expect_value(get(store, "t1", "k1"), "1");  // readers do not wait for one another

    std::unique_ptr<PgTransaction> tx = store.begin();
    Pending writing;
    tx->set("t1", "k1", "2", far(), writing.callback());
    ASSERT_TRUE(wait_for_lock_waiters(1));
    Pending late;
    store.get("t1", "k1", far(), late.callback());
    ASSERT_TRUE(wait_for_lock_waiters(2));
    EXPECT_FALSE(late.ready());

    run_now(reader.run_script("COMMIT"));
    expect_status(writing.wait(), StoreStatus::ok);
    EXPECT_FALSE(late.ready());
    expect_status(commit(*tx), StoreStatus::ok);
    expect_value(late.wait(), "2");
}

// A plain get takes no transaction id: it writes nothing, so it never waits for the log.
TEST_F(PgStoreTest, PlainGetTakesNoTransactionId) {
    constexpr int GETS = 100;
    PgStore store(uri());
    expect_status(set(store, "t1", "k1", "v"), StoreStatus::ok);
    const auto next_id = [this] {
        return std::stoll(query_value(m_uri, "SELECT pg_current_xact_id()::text"));
    };
    const long long before = next_id();
    for (int i = 0; i < GETS; ++i) {
        expect_value(get(store, "t1", "k1"), "v");
        expect_status(get(store, "t1", "x" + std::to_string(i)), StoreStatus::no_key);
        expect_status(get(store, "t" + std::to_string(i + 2), "k1"), StoreStatus::no_table);
    }
    // The one query in between took one; nothing else runs on the database.
    EXPECT_LE(next_id() - before, 5);
}

// Names' ids are the second key of their locks, a 32-bit integer: past its end a new name is
// refused, and names already known go on.
TEST_F(PgStoreTest, NewNamePastTheLastIdIsRefusedInPlainWords) {
    PgStore store(uri());
    expect_status(set(store, "t1", "k1", "1"), StoreStatus::ok);
    query_value(m_uri,
                "SELECT setval(pg_get_serial_sequence('tablekit.names', 'id'), 2147483646)");
    expect_status(set(store, "t2", "k1", "2"), StoreStatus::ok);
    expect_failure(set(store, "t3", "k1", "3"), "no table name left in the store", false);
    std::unique_ptr<PgTransaction> tx = store.begin();
    expect_failure(create(*tx, "t4"), "no table name left in the store; transaction rolled back",
                   true);
    expect_value(get(store, "t2", "k1"), "2");
    expect_status(set(store, "t1", "k1", "4"), StoreStatus::ok);
    EXPECT_EQ(query_value(m_uri, "SELECT max(id)::text FROM tablekit.names"), "2147483647");
}

// A transaction holds one lock per table, in PostgreSQL's lock table; one that holds more than it
// can take is refused in plain words and rolled back, and the store goes on.
TEST_F(PgStoreTest, TransactionPastTheLockTableIsRolledBackInPlainWords) {
    constexpr int TABLES = 4000;
    query_value(postgres().uri(), "ALTER SYSTEM SET max_locks_per_transaction = 10");
    postgres().stop();
    postgres().start();
    {
        PgStore store(uri());
        query_value(m_uri,
                    "INSERT INTO tablekit.names (name) SELECT ('t' || n)::bytea"
                    " FROM generate_series(1, " + std::to_string(TABLES) + ") AS n");
        query_value(m_uri, "INSERT INTO tablekit.tables SELECT name FROM tablekit.names");
        query_value(m_uri,
                    "INSERT INTO tablekit.cells SELECT name, 'k1', 'v' FROM tablekit.tables");
        std::unique_ptr<PgTransaction> tx = store.begin();
        StoreResult result;
        int held = 0;
        for (; held < TABLES; ++held) {
            result = get(*tx, "t" + std::to_string(held + 1), "k1");
            if (result.status != StoreStatus::ok) break;
        }
        EXPECT_GT(held, 100);
        EXPECT_LT(held, TABLES);
        expect_failure(result, "too many tables locked in the store; transaction rolled back",
                       true);
        expect_value(get(store, "t1", "k1"), "v");
    }
    query_value(postgres().uri(), "ALTER SYSTEM RESET max_locks_per_transaction");
    postgres().stop();
    postgres().start();
}

TEST_F(PgStoreTest, TransactionLeftIdleBeyondTheIdleLimitIsEndedByPostgres) {
    // As if the server holding t1 hung: its transaction gets no further request.
    PgStore hung(uri(), 1, 1s);
    PgStore other(uri());
    expect_status(set(hung, "t1", "k1", "1"), StoreStatus::ok);
    std::unique_ptr<PgTransaction> tx = hung.begin();
    expect_status(set(*tx, "t1", "k1", "2"), StoreStatus::ok);
    Pending waiting;
    other.get("t1", "k1", far(), waiting.callback());
    expect_value(waiting.wait(), "1");
    expect_failure(get(*tx, "t1", "k1"), rollback_text(STORE_UNAVAILABLE, true), true);
    expect_value(get(hung, "t1", "k1"), "1");
}

TEST_F(PgStoreTest, DeadlockFailsOneTransactionWithinTwoSecondsAndTheOtherGoesOn) {
    PgStore one(uri());
    PgStore other(uri());
    expect_status(set(one, "t1", "k0", "0"), StoreStatus::ok);
    expect_status(set(one, "t2", "k0", "0"), StoreStatus::ok);
    std::unique_ptr<PgTransaction> a = one.begin();
    std::unique_ptr<PgTransaction> b = other.begin();
    expect_status(set(*a, "t1", "k1", "a"), StoreStatus::ok);
    expect_status(set(*b, "t2", "k1", "b"), StoreStatus::ok);
    Pending a_waits;
    a->get("t2", "k1", far(), a_waits.callback());
    ASSERT_TRUE(wait_for_lock_waiters(1));
    const auto cycle = steady_clock::now();
    Pending b_waits;
    b->get("t1", "k1", far(), b_waits.callback());

    // PostgreSQL picks the victim; the survivor's wait ends with the
    // victim's rollback.
    const StoreResult a_result = a_waits.wait();
    const StoreResult b_result = b_waits.wait();
    const auto elapsed = steady_clock::now() - cycle;
    const bool a_lost = a_result.status == StoreStatus::failed;
    const StoreResult &victim = a_lost ? a_result : b_result;
    const StoreResult &survivor = a_lost ? b_result : a_result;
    expect_failure(
        victim,
        std::string("deadlock on table ") + (a_lost ? "t2" : "t1") + "; transaction rolled back",
        true);
    EXPECT_EQ(survivor.status, StoreStatus::no_key) << describe(survivor);
    EXPECT_LT(elapsed, 2s);
    PgTransaction &winner = a_lost ? *b : *a;
    expect_status(set(winner, a_lost ? "t1" : "t2", "k1", "won"), StoreStatus::ok);
    expect_status(commit(winner), StoreStatus::ok);
    expect_value(get(one, a_lost ? "t1" : "t2", "k1"), "won");
    expect_value(get(one, a_lost ? "t2" : "t1", "k1"), a_lost ? "b" : "a");
}

TEST_F(PgStoreTest, LostPostgresAnswersUnavailableAndTheStoreRecoversWhenItIsBack) {
    PgStore store(uri(), 2);
    expect_status(set(store, "t1", "k1", "1"), StoreStatus::ok);
    std::unique_ptr<PgTransaction> open = store.begin();
    expect_status(set(*open, "t1", "k1", "2"), StoreStatus::ok);

    postgres().stop();
    expect_failure(get(store, "t1", "k1"), STORE_UNAVAILABLE, false);
    expect_failure(set(store, "t1", "k1", "3"), STORE_UNAVAILABLE, false);
    expect_failure(get(*open, "t1", "k1"), rollback_text(STORE_UNAVAILABLE, true), true);
    std::unique_ptr<PgTransaction> during = store.begin();
    expect_failure(set(*during, "t1", "k1", "3"), rollback_text(STORE_UNAVAILABLE, true), true);

    postgres().start();
    expect_value(get(store, "t1", "k1"), "1");
    std::unique_ptr<PgTransaction> after = store.begin();
    expect_status(set(*after, "t1", "k1", "4"), StoreStatus::ok);
    expect_status(commit(*after), StoreStatus::ok);
    expect_value(get(store, "t1", "k1"), "4");
}

TEST_F(PgStoreTest, RestartInTheMiddleOfALoadLosesNothingAcknowledged) {
    constexpr int WRITERS = 8;
    constexpr int BEFORE = 200;  // acknowledged writes, all writers together, before the restart
    constexpr int AFTER = 20;    // acknowledged writes of each writer after it
    PgStore store(uri(), 4);
    std::mutex mutex;
    std::condition_variable progress;
    std::vector<std::vector<std::string>> acknowledged(WRITERS);
    int total = 0;
    bool restarted = false;
    std::vector<int> after(WRITERS, 0);
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !done; ++i) {
                const std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
                if (set(store, "t1", key, key).status != StoreStatus::ok) continue;
                std::lock_guard<std::mutex> guard(mutex);
                acknowledged[w].push_back(key);
                ++total;
                if (restarted) ++after[w];
                progress.notify_all();
            }
        });
    }
    const auto all_after = [&] {
        for (int count : after) {
            if (count < AFTER) return false;
        }
        return true;
    };
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(progress.wait_for(lock, HANG, [&] { return total >= BEFORE; }));
    }
    postgres().stop();
    postgres().start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        restarted = true;
        EXPECT_TRUE(progress.wait_for(lock, HANG, all_after)) << "not every writer recovered";
    }
    done = true;
    for (std::thread &writer : writers) {
        writer.join();
    }
    for (const std::vector<std::string> &keys : acknowledged) {
        for (const std::string &key : keys) {
            expect_value(get(store, "t1", key), key);
        }
    }
}

TEST_F(PgStoreTest, ServerKilledInTheMiddleOfATransactionFreesItsTables) {
    // The child starts before this process has threads, and holds t1 in a
    // transaction until it is killed.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        PgStore store(uri(), 1);
        std::unique_ptr<PgTransaction> tx = store.begin();
        const bool held = set(*tx, "t1", "k1", "uncommitted").status == StoreStatus::ok;
        const char byte = held ? 'y' : 'n';
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            int status = 0;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    } reaper{child};
    char byte = 0;
    const bool told = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    ASSERT_TRUE(told && byte == 'y');

    PgStore store(uri());
    Pending waiting;
    store.set("t1", "k1", "mine", far(), waiting.callback());
    ASSERT_TRUE(wait_for_lock_waiters(1));
    EXPECT_FALSE(waiting.ready());
    kill(child, SIGKILL);
    expect_status(waiting.wait(), StoreStatus::ok);
    expect_value(get(store, "t1", "k1"), "mine");
}

}  // namespace
