// PgSession over a real PostgreSQL, whose tables any client of the database
// may write: what a session answers for values that no reply can carry.
#include "pg_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "pg_store.h"
#include "postgres_server.h"
#include "protocol_dialogues.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::bytea_literal;
using tablekit_test::query_value;

// Long enough for anything that does not wait for a lock: a bound that only a
// hang reaches.
constexpr auto HANG = 30s;

// The store's answers come on its own threads; the test's thread waits for them.
class WaitingWaker final : public Waker {
  public:
    void wake() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_woken = true;
        m_changed.notify_one();
    }
    // True once woken since the last call; false when the limit passes first.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool woken = m_changed.wait_for(lock, limit, [&] { return m_woken; });
        m_woken = false;
        return woken;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_woken = false;
};

// A session on the store with its waker.
struct Client {
    explicit Client(PgStore &store) : session(store, HANG, waker) {}
    // The reply line without its newline, once the store has answered.
    std::string say(const std::string &request) {
        Reply reply = session.handle(request + "\n");
        while (reply.parked) {
            if (!waker.wait(HANG)) {
                ADD_FAILURE() << "no answer to " << request;
                return "(no answer)";
            }
            reply = session.resume();
        }
        EXPECT_FALSE(reply.close_after) << request;
        return reply.line.substr(0, reply.line.size() - 1);
    }
    WaitingWaker waker;
    PgSession session;
};

class PgSessionTest : public tablekit_test::PostgresTest {
  protected:
    void SetUp() override {
        PostgresTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_uri = postgres().create_database();
    }
    // Writes value into the cell as another client of the database would.
    void overwrite_cell(const std::string &table, const std::string &key,
                        const std::string &value) const {
        const std::string updated = query_value(
            m_uri, "WITH changed AS (UPDATE tablekit.cells SET value = " + bytea_literal(value) +
                       " WHERE table_name = " + bytea_literal(table) + " AND key = " +
                       bytea_literal(key) + " RETURNING 1) SELECT count(*) FROM changed");
        ASSERT_EQ(updated, "1");
    }

    std::string m_uri;
};

TEST_F(PgSessionTest, AStoredValueThatCannotBeSentFailsTheGetAndTheSessionGoesOn) {
    PgStore store(m_uri);
    Client client(store);
    ASSERT_EQ(client.say("LOGIN u1"), "OK");
    for (const char *request : {"PUSH v2", "SET t1 good", "PUSH v1", "SET t1 bad", "PUSH v1"}) {
        ASSERT_EQ(client.say(request), "OK") << request;
    }
    for (const auto &unsendable : tablekit_test::unsendable_values()) {
        SCOPED_TRACE(unsendable.name);
        overwrite_cell("t1", "bad", unsendable.value);
        EXPECT_EQ(client.say("GET t1 bad"), tablekit_test::UNSENDABLE_REPLY);
        EXPECT_EQ(client.say("TOP"), "DATA v1");
        EXPECT_EQ(client.say("BEGIN"), "OK");
        EXPECT_EQ(client.say("GET t1 bad"), tablekit_test::UNSENDABLE_REPLY);
        EXPECT_EQ(client.say("GET t1 good"), "OK");
        EXPECT_EQ(client.say("TOP"), "DATA v2");
        EXPECT_EQ(client.say("COMMIT"), "OK");
        EXPECT_EQ(client.say("POP"), "OK");
        EXPECT_EQ(client.say("TOP"), "DATA v1");
    }
}

}  // namespace
