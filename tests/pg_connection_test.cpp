// PgConnection against a real PostgreSQL: failures in a pipeline of
// prepared statements, calls bounded by their PgLimit, and the results of a
// batch that commits; each with its waits done in place and on a PgLoop.
#include "pg_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "pg_loop.h"
#include "task.h"
#include "postgres_server.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tablekit_test::query_value;

constexpr auto HANG = 30s;

enum class Waits { in_place, on_a_loop };

// What a task gives, or the error it threw, handed from the loop's thread to the test's as a
// value: an exception object shared by the two threads would be freed by the one while the
// other reads it, as far as the thread sanitizer can tell.
template <class T>
using Outcome = std::variant<std::conditional_t<std::is_void_v<T>, std::monostate, T>, PgError>;

// Runs the task and hands over its outcome.
template <class T>
Task<> deliver(Task<T> task, std::promise<Outcome<T>> &outcome) {
    std::optional<PgError> failed;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome.set_value(Outcome<T>());
        } else {
            T value = co_await task;
            outcome.set_value(Outcome<T>(std::in_place_index<0>, std::move(value)));
        }
    } catch (const PgError &error) {
        failed = error;
    }
    if (failed) outcome.set_value(Outcome<T>(std::in_place_index<1>, *failed));
}

class PgConnectionTest : public tablekit_test::PostgresTest,
                         public testing::WithParamInterface<Waits> {
  protected:
    void SetUp() override {
        PostgresTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_settings.uri = postgres().create_database();
        m_settings.limit = std::make_shared<PgLimit>();
        if (GetParam() == Waits::in_place) return;
        m_loop = std::make_unique<PgLoop>();
        m_loop->watch_cuts(*m_settings.limit);
        m_settings.loop = m_loop.get();
        m_running = std::thread([this] { m_loop->run([this] { return m_stopped; }); });
    }
    void TearDown() override {
        if (m_loop) {
            on_loop([this] {
                m_connections.clear();
                m_stopped = true;
            });
            m_running.join();
        }
        PostgresTest::TearDown();
    }
    // Bounds the calls that follow by a deadline this far ahead.
    void allow(std::chrono::milliseconds time) const {
        m_settings.limit->reset(Clock::now() + time, Clock::time_point::max());
    }
    // A connection made, which lives as long as the test.
    PgConnection &open() {
        m_connections.push_back(std::make_unique<PgConnection>(m_settings));
        call(m_connections.back()->connect());
        return *m_connections.back();
    }
    // The task's outcome, from a run in place or on the loop's thread.
    template <class T>
    T call(Task<T> task) {
        if (!m_loop) return run_now(std::move(task));
        std::promise<Outcome<T>> outcome;
        std::future<Outcome<T>> ready = outcome.get_future();
        m_loop->post([&] { spawn(deliver(std::move(task), outcome)); });
        if (ready.wait_for(HANG * 2) != std::future_status::ready) std::abort();  // a hang
        Outcome<T> got = ready.get();
        if (got.index() == 1) throw PgError(std::get<1>(got));
        if constexpr (!std::is_void_v<T>) return std::move(std::get<0>(got));
    }
    // What work gives, done on the loop's thread when there is one.
    template <class Work>
    std::invoke_result_t<Work> on_loop(Work work) {
        if (!m_loop) return work();
        std::packaged_task<std::invoke_result_t<Work>()> job(std::move(work));
        auto ready = job.get_future();
        m_loop->post([&job] { job(); });
        return ready.get();
    }

    PgSettings m_settings;
    std::unique_ptr<PgLoop> m_loop;
    std::thread m_running;
    bool m_stopped = false;  // the loop's thread alone
    std::vector<std::unique_ptr<PgConnection>> m_connections;
};

INSTANTIATE_TEST_SUITE_P(Waits, PgConnectionTest,
                         testing::Values(Waits::in_place, Waits::on_a_loop),
                         [](const testing::TestParamInfo<Waits> &waits) {
                             return waits.param == Waits::in_place ? "InPlace" : "OnALoop";
                         });

// The text of the first field of a result, which the statements of these
// tests give as text.
std::string text_of(const PgResult &result) { return pg_bytes(result, 0, 0); }

TEST_P(PgConnectionTest, FailedStatementOfABatchIsReportedEachTimeAndTheRestDoNotRun) {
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
    PgConnection &conn = open();
    call(conn.run_script("CREATE TABLE marks (n integer)"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Twice: a statement whose prepare failed is prepared again.
        for (int round = 0; round < 2; ++round) {
            try {
                call(conn.run_batch(
                    {{"SELECT 'first'", {}}, {c.sql, {}}, {"INSERT INTO marks VALUES (1)", {}}}));
                ADD_FAILURE() << "no failure";
            } catch (const PgError &error) {
                EXPECT_EQ(error.sqlstate(), c.sqlstate);
                EXPECT_EQ(error.failure(), PgFailure::other);
            }
        }
        const std::vector<PgResult> results =
            call(conn.run_batch({{"SELECT 'after'", {}}, {"SELECT count(*)::text FROM marks", {}}}));
        EXPECT_EQ(text_of(results[0]), "after");
        EXPECT_EQ(text_of(results[1]), "0");
    }
}

TEST_P(PgConnectionTest, CallPastItsDeadlineClosesTheConnection) {
    allow(HANG);
    PgConnection &conn = open();
    allow(200ms);
    const Clock::time_point start = Clock::now();
    try {
        call(conn.run("SELECT pg_sleep(60)"));
        ADD_FAILURE() << "no failure";
    } catch (const PgError &error) {
        EXPECT_EQ(error.failure(), PgFailure::connection);
    }
    // The deadline and a reply's grace; a wait for the statement takes 60 s.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(on_loop([&conn] { return conn.still_open(); }));
}

TEST_P(PgConnectionTest, CutFromAnotherThreadEndsTheCallAtOnce) {
    allow(HANG * 2);
    PgConnection &conn = open();
    auto running = std::async(std::launch::async, [this, &conn] {
        try {
            call(conn.run("SELECT pg_sleep(60)"));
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
    ASSERT_EQ(running.wait_for(HANG), std::future_status::ready);
    EXPECT_EQ(running.get(), PgFailure::connection);
    EXPECT_LT(Clock::now() - cut, 10s);
}

TEST_P(PgConnectionTest, CommitBatchReturnsTheResultsOfItsStatementsOnce) {
    allow(HANG);
    PgConnection &conn = open();
    call(conn.run_script("CREATE TABLE kept (n integer)"));
    for (const char *n : {"1", "2"}) {
        SCOPED_TRACE(n);
        call(conn.run_script("BEGIN"));
        const std::vector<PgResult> results = call(conn.commit_batch(
            {{"INSERT INTO kept VALUES ($1::text::integer) RETURNING n::text", {n}}}));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(text_of(results[0]), n);
    }
    EXPECT_EQ(text_of(call(conn.run("SELECT string_agg(n::text, ',' ORDER BY n) FROM kept"))),
              "1,2");
}

}  // namespace
