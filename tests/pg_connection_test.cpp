// PgConnection against a real PostgreSQL: failures in a pipeline of
// prepared statements, calls bounded by their PgLimit, and the results of a
// batch that commits.
#include "pg_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postgres_server.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tablekit_test::query_value;

constexpr auto HANG = 30s;

class PgConnectionTest : public tablekit_test::PostgresTest {
  protected:
    void SetUp() override {
        PostgresTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_settings.uri = postgres().create_database();
        m_settings.limit = std::make_shared<PgLimit>();
    }
    // Bounds the calls that follow by a deadline this far ahead.
    void allow(std::chrono::milliseconds time) const {
        m_settings.limit->reset(Clock::now() + time, Clock::time_point::max());
    }

    PgSettings m_settings;
};

// The text of the first field of a result, which the statements of these
// tests give as text.
std::string text_of(const PgResult &result) { return pg_bytes(result, 0, 0); }

TEST_F(PgConnectionTest, FailedStatementOfABatchIsReportedEachTimeAndTheRestDoNotRun) {
    struct Case {
        const char *name;
        const char *sql;
        const char *sqlstate;
    };
    const std::vector<Case> cases = {
        {"fails as it runs", "SELECT (1 / (SELECT 0))::text", "22012"},
        {"cannot be prepared", "SELEC 1", "42601"},
    };
    allow(HANG);
    PgConnection conn(m_settings);
    run_now(conn.connect());
    run_now(conn.run_script("CREATE TABLE marks (n integer)"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Twice: a statement whose prepare failed is prepared again.
        for (int round = 0; round < 2; ++round) {
            try {
                run_now(conn.run_batch(
                    {{"SELECT 'first'", {}}, {c.sql, {}}, {"INSERT INTO marks VALUES (1)", {}}}));
                ADD_FAILURE() << "no failure";
            } catch (const PgError &error) {
                EXPECT_EQ(error.sqlstate(), c.sqlstate);
                EXPECT_EQ(error.failure(), PgFailure::other);
            }
        }
        const std::vector<PgResult> results =
            run_now(conn.run_batch({{"SELECT 'after'", {}}, {"SELECT count(*)::text FROM marks", {}}}));
        EXPECT_EQ(text_of(results[0]), "after");
        EXPECT_EQ(text_of(results[1]), "0");
    }
}

TEST_F(PgConnectionTest, CallPastItsDeadlineClosesTheConnection) {
    allow(HANG);
    PgConnection conn(m_settings);
    run_now(conn.connect());
    allow(200ms);
    const Clock::time_point start = Clock::now();
    try {
        run_now(conn.run("SELECT pg_sleep(60)"));
        ADD_FAILURE() << "no failure";
    } catch (const PgError &error) {
        EXPECT_EQ(error.failure(), PgFailure::connection);
    }
    // The deadline and a reply's grace; a wait for the statement takes 60 s.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(conn.still_open());
}

TEST_F(PgConnectionTest, CutFromAnotherThreadEndsTheCallAtOnce) {
    allow(HANG * 2);
    PgConnection conn(m_settings);
    run_now(conn.connect());
    auto call = std::async(std::launch::async, [&conn] {
        try {
            run_now(conn.run("SELECT pg_sleep(60)"));
            return PgFailure::other;
        } catch (const PgError &error) {
            return error.failure();
        }
    });
    const std::string sleeping =
        "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)'";
    EXPECT_TRUE(tablekit_test::wait_until(
        [&] { return query_value(m_settings.uri, sleeping) == "1"; }, HANG))
        << "the statement never ran";
    const Clock::time_point cut = Clock::now();
    m_settings.limit->cut(cut);
    ASSERT_EQ(call.wait_for(HANG), std::future_status::ready);
    EXPECT_EQ(call.get(), PgFailure::connection);
    EXPECT_LT(Clock::now() - cut, 10s);
}

TEST_F(PgConnectionTest, CommitBatchReturnsTheResultsOfItsStatementsOnce) {
    allow(HANG);
    PgConnection conn(m_settings);
    run_now(conn.connect());
    run_now(conn.run_script("CREATE TABLE kept (n integer)"));
    for (const char *n : {"1", "2"}) {
        SCOPED_TRACE(n);
        run_now(conn.run_script("BEGIN"));
        const std::vector<PgResult> results = run_now(conn.commit_batch(
            {{"INSERT INTO kept VALUES ($1::text::integer) RETURNING n::text", {n}}}));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(text_of(results[0]), n);
    }
    EXPECT_EQ(text_of(run_now(conn.run("SELECT string_agg(n::text, ',' ORDER BY n) FROM kept"))),
              "1,2");
}

}  // namespace
