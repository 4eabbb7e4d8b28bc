// table_server on PostgreSQL (-d postgresql://...) when PostgreSQL fails:
// a COMMIT or its reply lost on the way, backends killed at COMMIT, every
// PostgreSQL process stopped, PostgreSQL gone and back, its connection slots
// full; and what the server sends PostgreSQL for each request. Real
// table_server processes against a real PostgreSQL that the test starts,
// directly or through a PgRelay that loses messages on demand.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "line_client.h"
#include "pg_relay.h"
#include "postgres_server.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::LineClient;
using tablekit_test::PgRelay;
using tablekit_test::ProcessResult;
using tablekit_test::query_value;
using tablekit_test::ServerProcess;
using Clock = std::chrono::steady_clock;

// Long enough for anything that does not wait for PostgreSQL to come back:
// a bound that only a hang reaches.
constexpr auto HANG = 30s;
const std::string UNAVAILABLE = "FAILED \"store unavailable\"\n";
// The same refusal of a transaction's request, which ended the transaction.
const std::string UNAVAILABLE_ROLLED_BACK =
    "FAILED \"store unavailable; transaction rolled back\"\n";

class PgFaultTest : public tablekit_test::PostgresTest {
  protected:
    void SetUp() override {
        PostgresTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_uri = postgres().create_database();
    }
    std::unique_ptr<ServerProcess> server(const std::string &uri,
                                          std::vector<std::string> options = {}) const {
        options.insert(options.begin(), {"-d", uri});
        return std::make_unique<ServerProcess>(options);
    }
    // The value of t1 k1 as a new client of the server reads it.
    static std::string value_of(const ServerProcess &served) {
        LineClient reader(served.port());
        EXPECT_EQ(reader.request("LOGIN u1"), "OK\n");
        const std::string got = reader.request("GET t1 k1");
        return got == "OK\n" ? reader.request("TOP") : got;
    }
    // Opens a transaction that has written value into t1 k1, the table made
    // beforehand, so that the COMMIT to come is the transaction's only one.
    static std::unique_ptr<LineClient> open_write(const ServerProcess &served,
                                                  const std::string &before,
                                                  const std::string &value) {
        auto client = std::make_unique<LineClient>(served.port());
        for (const std::string &request :
             std::vector<std::string>{"LOGIN u1", "PUSH " + before, "SET t1 k1", "BEGIN",
                                      "PUSH " + value, "SET t1 k1"}) {
            EXPECT_EQ(client->request(request), "OK\n") << request;
        }
        return client;
    }

    std::string m_uri;
};

// Resumes every PostgreSQL process, however the test ends.
class Resumer {
  public:
    explicit Resumer(tablekit_test::PostgresServer &postgres) : m_postgres(postgres) {}
    ~Resumer() { m_postgres.signal_all(SIGCONT); }

  private:
    tablekit_test::PostgresServer &m_postgres;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(PgFaultTest, CommitLostOnTheWayIsAnsweredAsItEnded) {
    struct Case {
        const char *name;
        PgRelay::Loss loss;
        std::string reply;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"reply lost once PostgreSQL had committed", PgRelay::Loss::commit_reply, "OK\n",
         "DATA 2\n"},
        {"COMMIT lost before PostgreSQL saw it", PgRelay::Loss::commit, UNAVAILABLE_ROLLED_BACK,
         "DATA 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uri = postgres().create_database();
        PgRelay relay(postgres().port());
        auto served = server(relay.uri(uri), {"-T", "10"});
        {
            auto writer = open_write(*served, "1", "2");
            relay.lose_next(c.loss);
            writer->send("COMMIT\n");
            EXPECT_EQ(writer->read_line(HANG), c.reply);
            EXPECT_TRUE(relay.wait_until_lost(0s));
            EXPECT_EQ(value_of(*served), c.value);
        }
        const ProcessResult result = served->stop();
        EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    }
}

// Backends killed at COMMIT, many times over: as it is sent, once its reply
// is lost after it committed, and once it is lost before PostgreSQL saw it.
// Whatever each COMMIT was answered, the count holds every one answered OK
// and none answered FAILED. A COMMIT whose outcome stayed unknown has its
// connection closed without a reply, and may count or not.
TEST_F(PgFaultTest, BackendsKilledAtCommitNeverTurnAnAnswerAround) {
    constexpr int ROUNDS = 24;
    const PgRelay::Loss losses[] = {PgRelay::Loss::none, PgRelay::Loss::commit_reply,
                                    PgRelay::Loss::commit};
    PgRelay relay(postgres().port());
    auto served = server(relay.uri(m_uri), {"-T", "10"});
    {
        LineClient setup(served->port());
        ASSERT_EQ(setup.request("LOGIN u1"), "OK\n");
        ASSERT_EQ(setup.request("PUSH 0"), "OK\n");
        ASSERT_EQ(setup.request("SET t1 k1"), "OK\n");
    }
    int ok = 0;
    int failed = 0;
    int unknown = 0;
    for (int round = 0, attempts = 0; round < ROUNDS && attempts < 10 * ROUNDS; ++attempts) {
        LineClient client(served->port());
        ASSERT_EQ(client.request("LOGIN u1"), "OK\n");
        ASSERT_EQ(client.request("BEGIN"), "OK\n");
        // PostgreSQL may still be recovering from the last round's kill.
        if (client.request("GET t1 k1") != "OK\n") continue;
        const std::string data = client.request("TOP");
        ASSERT_EQ(data.rfind("DATA ", 0), 0u) << data;
        const long next = std::stol(data.substr(5)) + 1;
        for (const std::string &request : {std::string("POP"), "PUSH " + std::to_string(next)}) {
            ASSERT_EQ(client.request(request), "OK\n");
        }
        if (client.request("SET t1 k1") != "OK\n") continue;
        // The backend holding the transaction is one of these.
        std::string backends;
        try {
            backends = query_value(postgres().uri(),
                                   "SELECT string_agg(pid::text, ' ') FROM pg_stat_activity"
                                   " WHERE application_name = 'table_server'");
        } catch (const std::runtime_error &) {
            continue;
        }
        const PgRelay::Loss loss = losses[round % 3];
        relay.lose_next(loss);
        client.send("COMMIT\n");
        if (loss != PgRelay::Loss::none) {
            ASSERT_TRUE(relay.wait_until_lost(HANG));
        }
        std::istringstream pids(backends);
        for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
        ++round;
        std::string reply;
        try {
            reply = client.read_line(HANG);
        } catch (const std::runtime_error &) {
            ++unknown;  // closed without a reply
            continue;
        }
        if (reply == "OK\n") {
            ++ok;
        } else {
            EXPECT_EQ(reply, UNAVAILABLE_ROLLED_BACK);
            ++failed;
        }
    }
    ASSERT_EQ(ok + failed + unknown, ROUNDS);
    std::string last;
    for (auto until = Clock::now() + HANG; Clock::now() < until;) {
        last = value_of(*served);
        if (last.rfind("DATA ", 0) == 0) break;
    }
    ASSERT_EQ(last.rfind("DATA ", 0), 0u) << last;
    const long counted = std::stol(last.substr(5));
    const std::string answers = std::to_string(ok) + " OK, " + std::to_string(failed) +
                                " FAILED, " + std::to_string(unknown) + " without a reply";
    EXPECT_GE(counted, ok) << "a COMMIT answered OK is missing: " << answers;
    EXPECT_LE(counted, ok + unknown) << "a COMMIT answered FAILED took effect: " << answers;
    const ProcessResult result = served->stop();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
}

TEST_F(PgFaultTest, StoppedPostgresGetsAnswersByTheDeadlineAndTheServerStops) {
    auto served = server(m_uri, {"-T", "1"});
    auto writer = open_write(*served, "1", "2");
    LineClient reader(served->port());
    ASSERT_EQ(reader.request("LOGIN u1"), "OK\n");
    const Resumer resumer(postgres());
    postgres().signal_all(SIGSTOP);
    const Clock::time_point stopped = Clock::now();
    writer->send("COMMIT\n");
    reader.send("GET t1 k1\n");
    // Due at -T and a reply's grace; a hang would last until the resume.
    EXPECT_EQ(reader.read_line(HANG), UNAVAILABLE);
    EXPECT_TRUE(writer->closed_by_peer(HANG)) << "a COMMIT of unknown outcome got a reply";
    EXPECT_LT(seconds_since(stopped), 10.0);

    const Clock::time_point asked = Clock::now();
    const ProcessResult result = served->stop();
    EXPECT_LT(seconds_since(asked), 10.0) << "the stop waited for PostgreSQL";
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
    EXPECT_NE(result.err.find("may or may not have been committed"), std::string::npos)
        << result.err;
}

TEST_F(PgFaultTest, LogSaysOnceWhenPostgresIsGoneAndOnceWhenItIsBack) {
    auto served = server(m_uri);
    {
        LineClient client(served->port());
        ASSERT_EQ(client.request("LOGIN u1"), "OK\n");
        ASSERT_EQ(client.request("PUSH 1"), "OK\n");
        ASSERT_EQ(client.request("SET t1 k1"), "OK\n");
        postgres().stop();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request("GET t1 k1"), UNAVAILABLE);
        postgres().start();
        EXPECT_EQ(client.request("GET t1 k1"), "OK\n");
    }
    const ProcessResult result = served->stop();
    const std::string target = "tablekit@127.0.0.1:" + std::to_string(postgres().port()) + "/" +
                               m_uri.substr(m_uri.rfind('/') + 1);
    const std::string gone = "table_server: cannot reach PostgreSQL at " + target + ": ";
    const std::string back = "table_server: PostgreSQL at " + target + " is reachable again\n";
    const std::size_t gone_at = result.err.find(gone);
    ASSERT_NE(gone_at, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(gone, gone_at + 1), std::string::npos) << result.err;
    const std::string gone_line =
        result.err.substr(gone_at, result.err.find('\n', gone_at) - gone_at);
    EXPECT_NE(gone_line.find("; requests fail with \"store unavailable\" until it is back"),
              std::string::npos)
        << gone_line;
    EXPECT_GT(result.err.find(back), gone_at) << result.err;
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
}

TEST_F(PgFaultTest, FullConnectionSlotsAreNamedInTheLog) {
    const std::string database = m_uri.substr(m_uri.rfind('/') + 1);
    const std::string role = "limited_" + database;
    query_value(postgres().uri(), "CREATE ROLE " + role + " LOGIN");
    query_value(postgres().uri(), "ALTER DATABASE " + database + " OWNER TO " + role);
    std::string uri = m_uri;
    uri.replace(uri.find("tablekit@"), 8, role);
    auto served = server(uri, {"-P", "1"});
    // Slots run out after the start, whose connection has ended.
    query_value(postgres().uri(), "ALTER ROLE " + role + " CONNECTION LIMIT 0");
    {
        LineClient client(served->port());
        ASSERT_EQ(client.request("LOGIN u1"), "OK\n");
        EXPECT_EQ(client.request("GET t1 k1"), UNAVAILABLE);
    }
    const ProcessResult result = served->stop();
    EXPECT_NE(result.err.find("its connection slots are full (SQLSTATE 53300: "), std::string::npos)
        << result.err;
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
}

// Each statement is prepared once per connection, and each plain request is
// one pipeline with one Sync.
TEST_F(PgFaultTest, RequestsPrepareOnceAndSyncOncePerRequest) {
    constexpr int REQUESTS = 20;
    PgRelay relay(postgres().port());
    auto served = server(relay.uri(m_uri), {"-P", "1"});
    {
        LineClient client(served->port());
        ASSERT_EQ(client.request("LOGIN u1"), "OK\n");
        const std::vector<std::string> set = {"PUSH 1", "SET t1 k1"};
        const std::vector<std::string> get = {"GET t1 k1", "POP"};
        for (const auto &requests : {set, get}) {
            SCOPED_TRACE(requests.back());
            // The first use of a name learns its id, and the second is the first
            // to lock by that id: between them they prepare every statement.
            for (int warm_up = 0; warm_up < 2; ++warm_up) {
                for (const std::string &request : requests) {
                    ASSERT_EQ(client.request(request), "OK\n");
                }
            }
            const PgRelay::Counts before = relay.counts();
            for (int i = 0; i < REQUESTS; ++i) {
                for (const std::string &request : requests) {
                    ASSERT_EQ(client.request(request), "OK\n");
                }
            }
            const PgRelay::Counts after = relay.counts();
            EXPECT_EQ(after.parses, before.parses);
            EXPECT_EQ(after.syncs, before.syncs + REQUESTS);
        }
    }
    const ProcessResult result = served->stop();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
}

// A transaction's sets of a table it holds are answered at once and go with its next pipeline,
// ahead of what that pipeline asks: a later GET sees them, and a COMMIT commits them.
TEST_F(PgFaultTest, SetsOfAHeldTableGoWithTheTransactionsNextPipeline) {
    PgRelay relay(postgres().port());
    auto served = server(relay.uri(m_uri), {"-P", "1"});
    {
        LineClient client(served->port());
        for (const char *request : {"LOGIN u1", "PUSH 1", "SET t1 k1", "BEGIN"}) {
            ASSERT_EQ(client.request(request), "OK\n") << request;
        }
        struct Step {
            const char *request;
            const char *reply;
            std::uint64_t pipelines;  // sent for it
        };
        const std::vector<Step> steps = {
            {"GET t1 k1", "OK\n", 1},  // the first use: the table's lock
            {"POP", "OK\n", 0},
            {"PUSH 2", "OK\n", 0},
            {"SET t1 k1", "OK\n", 0},
            {"PUSH 3", "OK\n", 0},
            {"SET t1 k2", "OK\n", 0},
            {"GET t1 k1", "OK\n", 1},  // after the two sets, in its pipeline
            {"TOP", "DATA 2\n", 0},
            {"COMMIT", "OK\n", 1},
        };
        for (const Step &step : steps) {
            const std::uint64_t before = relay.counts().syncs;
            EXPECT_EQ(client.request(step.request), step.reply) << step.request;
            EXPECT_EQ(relay.counts().syncs - before, step.pipelines) << step.request;
        }
    }
    EXPECT_EQ(query_value(m_uri,
                          "SELECT string_agg(convert_from(value, 'UTF8'), ',' ORDER BY key)"
                          " FROM tablekit.cells"),
              "2,3");
    const ProcessResult result = served->stop();
    EXPECT_TRUE(result.exited && result.exit_status == 0) << result.err;
}

}  // namespace
