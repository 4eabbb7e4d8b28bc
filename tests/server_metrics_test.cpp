// table_server's metrics page (-M) and its account of why connections close
// and transactions roll back, against the real server: scripted dialogues,
// each checked against the change it must make to the page, scraped with
// curl and checked by promtool, and the -v log's line for each close; and
// the page and the journal's lines when a store fails (a file whose sync
// fails, a PostgreSQL that goes away) and at a low descriptor limit.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "journal_file.h"
#include "line_client.h"
#include "postgres_server.h"
#include "process_runner.h"
#include "server_fixture.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::JournalFile;
using tablekit_test::LineClient;
using tablekit_test::ProcessResult;
using tablekit_test::ServerProcess;

using Samples = std::map<std::string, double>;

constexpr auto PATIENCE = 20s;  // for a state that a loaded machine reaches late
constexpr auto POLL = 20ms;     // between two looks at a state being waited for

// Runs curl on url; the response body (with -i, the head before it too).
ProcessResult curl(const std::string &url, const std::vector<std::string> &options = {}) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    return tablekit_test::run_process(argv);
}

// "name{labels}" -> value, for each sample of a page in the text format.
Samples parse_page(const std::string &page) {
    Samples samples;
    std::size_t start = 0;
    while (start < page.size()) {
        std::size_t end = page.find('\n', start);
        end = end == std::string::npos ? page.size() : end;
        const std::string line = page.substr(start, end - start);
        start = end + 1;
        const std::size_t space = line.rfind(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos) {
            continue;
        }
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// The URL of the page, from the line of a server's log that gives it; empty
// when there is none.
std::string metrics_url(const std::string &log) {
    const std::string head = "table_server: metrics on ";
    const std::size_t at = log.find(head);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = at + head.size();
    return log.substr(start, log.find('\n', start) - start);
}

// How a MetricsServer runs beside its arguments (see ServerProcess).
struct Launch {
    int descriptor_limit = 0;
    const JournalFile *journal = nullptr;  // its standard error, as the journal
    std::vector<std::string> environment;
};

// A server with its metrics on a free loopback port, and the page's URL.
class MetricsServer {
  public:
    explicit MetricsServer(std::vector<std::string> arguments, Launch launch = {})
        : m_journal(launch.journal) {
        arguments.insert(arguments.end(), {"-M", "127.0.0.1:0"});
        if (m_journal != nullptr) {
            launch.environment.push_back(JournalFile::stream_of(m_journal->fd()));
        }
        m_server = std::make_unique<ServerProcess>(arguments, 10s, launch.descriptor_limit,
                                                   m_journal != nullptr ? m_journal->fd() : -1,
                                                   launch.environment);
        // The line comes before readiness, which the fixture has waited for.
        m_url = metrics_url(log());
        if (m_url.empty()) {
            throw std::runtime_error("no metrics line in the log");
        }
    }

    ServerProcess &server() { return *m_server; }
    const std::string &port() const { return m_server->port(); }
    const std::string &url() const { return m_url; }
    // The page's port alone.
    std::string metrics_port() const {
        const std::size_t colon = m_url.rfind(':');
        return m_url.substr(colon + 1, m_url.find("/metrics") - colon - 1);
    }
    // What the server has logged so far, wherever it logs.
    std::string log() {
        return m_journal != nullptr ? m_journal->text() : m_server->process().errors_so_far();
    }

    Samples scrape() {
        const ProcessResult result = curl(m_url);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        return parse_page(result.out);
    }

    // Scrapes until every sample of wanted has its value; the last scrape.
    Samples wait_for(const Samples &wanted) {
        Samples seen;
        tablekit_test::wait_until(
            [&] {
                seen = scrape();
                for (const auto &[name, value] : wanted) {
                    if (seen.count(name) == 0 || seen[name] != value) return false;
                }
                return true;
            },
            PATIENCE, POLL);
        return seen;
    }

    // Waits for text in the log; false when it does not come.
    bool wait_for_log(const std::string &text) {
        return tablekit_test::wait_until([&] { return log().find(text) != std::string::npos; },
                                         PATIENCE, POLL);
    }

  private:
    const JournalFile *m_journal;
    std::unique_ptr<ServerProcess> m_server;
    std::string m_url;
};

std::unique_ptr<LineClient> logged_in(const std::string &port) {
    auto client = std::make_unique<LineClient>(port);
    EXPECT_EQ(client->request("LOGIN alice"), "OK\n");
    return client;
}

// Sends each request and expects its reply.
void exchange(LineClient &client, const std::vector<std::pair<std::string, std::string>> &steps) {
    for (const auto &[request, reply] : steps) {
        EXPECT_EQ(client.request(request), reply) << request;
    }
}

const std::string OK = "OK\n";

// Tables t1 and t2, made outside a transaction so that a rollback keeps them.
void make_tables(LineClient &client) { exchange(client, {{"CREATE t1", OK}, {"CREATE t2", OK}}); }
const std::string DEADLOCK_T1 = "FAILED \"deadlock on table t1; transaction rolled back\"\n";
const std::string NO_K2 = "FAILED \"Key k2 does not exist\"\n";

std::string closed(const std::string &reason) {
    return "tablekit_connections_closed_total{reason=\"" + reason + "\"}";
}
std::string rolled_back(const std::string &cause) {
    return "tablekit_transactions_rolled_back_total{cause=\"" + cause + "\"}";
}
std::string requests(const std::string &verb) {
    return "tablekit_requests_total{verb=\"" + verb + "\"}";
}
std::string replies(const std::string &type) {
    return "tablekit_replies_total{type=\"" + type + "\"}";
}
std::string failed(const std::string &reason) {
    return "tablekit_failed_replies_total{reason=\"" + reason + "\"}";
}

// A dialogue, the changes it makes to the page, and the reason the -v log
// gives for the close of its last connection (empty: none is checked).
struct DialogueCase {
    const char *name;
    std::vector<std::string> arguments;
    std::function<void(MetricsServer &)> dialogue;
    Samples changes;
    std::string close_reason;
};

const DialogueCase DIALOGUES[] = {
    {"bye",
     {},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         EXPECT_EQ(client->request("BYE"), OK);
         EXPECT_TRUE(client->closed_by_peer());
     },
     {{closed("bye"), 1},
      {requests("LOGIN"), 1},
      {requests("BYE"), 1},
      {replies("OK"), 2},
      {"tablekit_connections_accepted_total", 1},
      {"tablekit_connections_open", 0}},
     "bye"},
    {"commit",
     {},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         exchange(*client, {{"BEGIN", OK},
                            {"PUSH 41", OK},
                            {"SET t1 k1", OK},
                            {"GET t1 k1", OK},
                            {"TOP", "DATA 41\n"},
                            {"COMMIT", OK},
                            {"BYE", OK}});
     },
     {{"tablekit_transactions_begun_total", 1},
      {"tablekit_transactions_committed_total", 1},
      {requests("PUSH"), 1},
      {requests("GET"), 1},
      {requests("TOP"), 1},
      {replies("DATA"), 1},
      {replies("OK"), 7}},
     "bye"},
    {"bye inside a transaction",
     {},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         exchange(*client, {{"BEGIN", OK}, {"BYE", OK}});
     },
     {{"tablekit_transactions_begun_total", 1}, {rolled_back("client"), 1}, {closed("bye"), 1}},
     "bye"},
    {"idle timeout",
     {"-i", "0.2"},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         exchange(*client, {{"BEGIN", OK}});
         EXPECT_TRUE(client->closed_by_peer(PATIENCE));
     },
     {{closed("idle timeout"), 1}, {rolled_back("idle timer"), 1}},
     "idle timeout"},
    {"hold timeout",
     {"-i", "60", "-T", "0.2"},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         exchange(*client, {{"BEGIN", OK}, {"PUSH 1", OK}, {"SET t1 k1", OK}});
         EXPECT_TRUE(client->closed_by_peer(PATIENCE));
     },
     {{closed("hold timeout"), 1}, {rolled_back("hold timer"), 1}},
     "hold timeout"},
    {"peer closed",
     {},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         exchange(*client, {{"BEGIN", OK}});
         client->shutdown_write();
         EXPECT_TRUE(client->closed_by_peer());
     },
     {{closed("peer closed"), 1}, {rolled_back("disconnect"), 1}},
     "peer closed"},
    {"reset",
     {},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         exchange(*client, {{"BEGIN", OK}});
         client->reset_on_close();
     },
     {{closed("reset"), 1}, {rolled_back("disconnect"), 1}},
     "reset"},
    {"bad line",
     {},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         exchange(*client, {{"BEGIN", OK}});
         EXPECT_EQ(client->request("\x01").rfind("ERROR ", 0), 0u);
         EXPECT_TRUE(client->closed_by_peer());
     },
     {{closed("bad line"), 1},
      {rolled_back("client"), 1},
      {requests("other"), 1},
      {replies("ERROR"), 1}},
     "bad line"},
    {"deadlock, and a wait for a table",
     {},
     [](MetricsServer &m) {
         auto first = logged_in(m.port());
         auto second = logged_in(m.port());
         make_tables(*first);
         exchange(*first, {{"BEGIN", OK}, {"PUSH 1", OK}, {"SET t1 k1", OK}});
         exchange(*second, {{"BEGIN", OK}, {"PUSH 2", OK}, {"SET t2 k2", OK}});
         first->send("GET t2 k2\n");  // waits for the second's table
         const Samples waiting = m.wait_for({{"tablekit_table_waits", 1}});
         EXPECT_EQ(waiting.at("tablekit_table_waits"), 1);
         EXPECT_EQ(second->request("GET t1 k1"), DEADLOCK_T1);
         // The rollback gave the table up, without the second's key.
         EXPECT_EQ(first->read_line(), NO_K2);
         exchange(*first, {{"COMMIT", OK}, {"BYE", OK}});
         exchange(*second, {{"BYE", OK}});
     },
     {{rolled_back("deadlock"), 1},
      {failed("deadlock"), 1},
      {"tablekit_transactions_committed_total", 1},
      {"tablekit_transactions_begun_total", 2},
      {"tablekit_table_waits", 0},
      {"tablekit_table_wait_seconds_count", 1},
      {closed("bye"), 2}},
     "bye"},
    {"refusals by reason",
     {},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         exchange(*client, {{"GET t9 k1", "FAILED \"no such table t9\"\n"},
                            {"PUSH 1", OK},
                            {"SET t1 k1", OK},
                            {"GET t1 k9", "FAILED \"Key k9 does not exist\"\n"},
                            {"CREATE t1", "FAILED \"table exists\"\n"},
                            {"POP", "FAILED \"stack is empty\"\n"},
                            {"PUSH x", OK},
                            {"PUSH 1", OK},
                            {"ADD", "FAILED \"not an integer\"\n"},
                            {"COMMIT", "FAILED \"not in a transaction\"\n"},
                            {"BYE", OK}});
     },
     {{failed("no_such_table"), 1},
      {failed("no_such_key"), 1},
      {failed("table_exists"), 1},
      {failed("stack_empty"), 1},
      {failed("arithmetic"), 1},
      {failed("other"), 1},
      {replies("FAILED"), 6}},
     "bye"},
    {"out of memory",
     {"-m", "1"},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         const std::string value(1000, 'v');
         exchange(*client, {{"PUSH " + value, OK}});
         std::string reply;
         for (int i = 0; i < 2000 && reply != "FAILED \"out of memory\"\n"; ++i) {
             reply = client->request("SET t1 k" + std::to_string(i));
             if (reply == OK) {
                 EXPECT_EQ(client->request("PUSH " + value), OK);
             }
         }
         EXPECT_EQ(reply, "FAILED \"out of memory\"\n");
         exchange(*client, {{"BYE", OK}});
     },
     {{failed("out_of_memory"), 1}, {"tablekit_table_memory_limit_bytes", 1 << 20}},
     "bye"},
    {"connections past the cap",
     {"-c", "1"},
     [](MetricsServer &m) {
         auto client = logged_in(m.port());
         LineClient refused(m.port());
         EXPECT_EQ(refused.read_line(), "ERROR \"too many connections\"\n");
         EXPECT_EQ(m.wait_for({{"tablekit_connections_open", 1}}).at("tablekit_connections_open"),
                   1);
         exchange(*client, {{"BYE", OK}});
     },
     {{"tablekit_connections_refused_total{reason=\"cap\"}", 1},
      {"tablekit_connections_accepted_total", 1},
      {"tablekit_connections_open", 0}},
     "bye"},
};

void PrintTo(const DialogueCase &c, std::ostream *out) { *out << c.name; }

class MetricsDialogue : public testing::TestWithParam<DialogueCase> {};

// Each family changes by exactly what the dialogue did, and the -v log says
// why its connection closed.
TEST_P(MetricsDialogue, ChangesEachFamilyAsItShould) {
    const DialogueCase &c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-v");
    MetricsServer metrics(arguments);
    const Samples before = metrics.scrape();
    c.dialogue(metrics);
    Samples wanted;
    for (const auto &[name, change] : c.changes) {
        ASSERT_EQ(before.count(name), 1u) << name << " is not on the page";
        // Gauges are given as levels, counters as changes.
        const bool level =
            name.find("_total") == std::string::npos && name.find("_count") == std::string::npos;
        wanted[name] = level ? change : before.at(name) + change;
    }
    const Samples after = metrics.wait_for(wanted);
    for (const auto &[name, value] : wanted) {
        EXPECT_EQ(after.at(name), value) << name;
    }
    if (!c.close_reason.empty()) {
        EXPECT_TRUE(metrics.wait_for_log(" closed: " + c.close_reason + "\n"))
            << metrics.server().process().errors_so_far();
    }
    const ProcessResult result = metrics.server().stop();
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, MetricsDialogue, testing::ValuesIn(DIALOGUES),
                         [](const testing::TestParamInfo<DialogueCase> &param) {
                             std::string name = param.param.name;
                             for (char &ch : name) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// SETs that a connection pipelines to the file store are answered together
// with the replies held behind them: every one of those replies counts.
TEST(MetricsPage, EveryReplyOfAPipelineToTheFileStoreCounts) {
    constexpr int PAIRS = 32;
    tablekit_test::TempDir dir;
    MetricsServer metrics({"-d", dir.file("tables.db")});
    auto client = logged_in(metrics.port());
    exchange(*client, {{"PUSH 0", OK}, {"SET t1 k0", OK}});
    const Samples before = metrics.scrape();
    std::string pipeline;
    for (int i = 1; i <= PAIRS; ++i) {
        pipeline += "PUSH " + std::to_string(i) + "\nSET t1 k" + std::to_string(i) + "\n";
    }
    client->send(pipeline);
    for (int i = 0; i < 2 * PAIRS; ++i) {
        ASSERT_EQ(client->read_line(), OK) << "reply " << i;
    }
    const Samples after = metrics.wait_for({{replies("OK"), before.at(replies("OK")) + 2 * PAIRS},
                                            {requests("SET"), before.at(requests("SET")) + PAIRS}});
    EXPECT_EQ(after.at(replies("OK")), before.at(replies("OK")) + 2 * PAIRS);
    EXPECT_EQ(after.at(requests("PUSH")), before.at(requests("PUSH")) + PAIRS);
}

// promtool, the format's own checker, takes the page after every family has
// samples, and curl gets it with the format's content type; another path is
// not found.
TEST(MetricsPage, PassesPromtoolAndIsServedToCurl) {
    tablekit_test::TempDir dir;
    MetricsServer metrics({"-d", dir.file("tables.db")});
    {
        auto client = logged_in(metrics.port());
        exchange(*client, {{"BEGIN", OK}, {"PUSH 1", OK}, {"SET t1 k1", OK}, {"COMMIT", OK}});
        exchange(*client, {{"PUSH 2", OK}, {"SET t1 k2", OK}, {"BYE", OK}});
    }
    const ProcessResult head = curl(metrics.url(), {"-i"});
    ASSERT_EQ(head.exit_status, 0) << head.err;
    EXPECT_EQ(head.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head.out;
    EXPECT_NE(head.out.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos)
        << head.out;

    const Samples samples = metrics.wait_for({{"tablekit_file_store_groups_total", 2}});
    EXPECT_EQ(samples.at("tablekit_file_store_groups_total"), 2);
    EXPECT_EQ(samples.at("tablekit_file_store_batches_per_group_count"), 2);
    EXPECT_EQ(samples.at("tablekit_file_store_completion_seconds_count"), 2);
    EXPECT_EQ(samples.at("tablekit_file_store_sync_failures_total"), 0);
    EXPECT_GT(samples.at("tablekit_file_store_size_bytes{file=\"database\"}"), 0);
    EXPECT_GT(samples.at("tablekit_table_memory_used_bytes"), 0);
    EXPECT_EQ(samples.at("tablekit_build_info{version=\"" TABLEKIT_VERSION "\"}"), 1);
    EXPECT_GT(samples.at("tablekit_workers"), 0);
    EXPECT_GT(samples.at("tablekit_start_time_seconds"), 1.7e9);

    const ProcessResult page = curl(metrics.url());
    const std::string file = dir.file("page.txt");
    {
        FILE *out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(page.out.c_str(), out);
        std::fclose(out);
    }
    const ProcessResult checked =
        tablekit_test::run_process({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + file});
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out + checked.err, "") << page.out;

    const ProcessResult missing =
        curl(metrics.url() + "x", {"-o", "/dev/null", "-w", "%{http_code}"});
    EXPECT_EQ(missing.out, "404");
    const ProcessResult posted =
        curl(metrics.url(), {"-o", "/dev/null", "-w", "%{http_code}", "-d", "x"});
    EXPECT_EQ(posted.out, "405");
    const ProcessResult result = metrics.server().stop();
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
}

// The page is served on IPv6 when -M names an IPv6 address in brackets.
TEST(MetricsPage, ServedOnIpv6Loopback) {
    ServerProcess server({"-M", "[::1]:0"});
    const std::string url = metrics_url(server.process().errors_so_far());
    ASSERT_EQ(url.rfind("http://[::1]:", 0), 0u) << url;
    const ProcessResult page = curl(url);
    EXPECT_EQ(page.exit_status, 0) << page.err;
    EXPECT_NE(page.out.find("\ntablekit_workers "), std::string::npos) << page.out;
}

// A metrics port that another process holds stops the start, with one line.
TEST(MetricsPage, PortInUseStopsTheStartWithOneLineAndStatus1) {
    MetricsServer holder({});
    const std::string port = holder.metrics_port();
    tablekit_test::ProcessOptions options;
    options.time_limit = PATIENCE;
    const ProcessResult result = tablekit_test::run_process(
        tablekit_test::server_command({"-M", "127.0.0.1:" + port}), options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(
        tablekit_test::without_log_times(result.err),
        "table_server: cannot serve metrics on 127.0.0.1:" + port + ": Address already in use\n");
}

// The stop closes every connection, and -v says so.
TEST(MetricsLog, StopIsTheCloseReasonOfConnectionsOpenAtTheStop) {
    ServerProcess server({"-v"});
    auto client = logged_in(server.port());
    exchange(*client, {{"BEGIN", OK}});
    const ProcessResult result = server.stop();
    EXPECT_NE(result.err.find("table_server: connection 1 closed: server stop\n"),
              std::string::npos)
        << result.err;
}

// Without -v, rollbacks by a timer or a deadlock are logged with their count.
TEST(MetricsLog, RollbacksByATimerOrADeadlockAreLoggedWithTheirCount) {
    MetricsServer metrics({"-i", "0.2"});
    for (int i = 0; i < 2; ++i) {
        auto client = logged_in(metrics.port());
        exchange(*client, {{"BEGIN", OK}});
        EXPECT_TRUE(client->closed_by_peer(PATIENCE));
    }
    auto first = logged_in(metrics.port());
    auto second = logged_in(metrics.port());
    make_tables(*first);
    exchange(*first, {{"BEGIN", OK}, {"PUSH 1", OK}, {"SET t1 k1", OK}});
    exchange(*second, {{"BEGIN", OK}, {"PUSH 2", OK}, {"SET t2 k2", OK}});
    first->send("GET t2 k2\n");
    metrics.wait_for({{"tablekit_table_waits", 1}});
    EXPECT_EQ(second->request("GET t1 k1"), DEADLOCK_T1);
    EXPECT_EQ(first->read_line(), NO_K2);
    exchange(*first, {{"COMMIT", OK}});
    EXPECT_TRUE(metrics.wait_for_log(" transaction: deadlock\n"));
    const ProcessResult result = metrics.server().stop();
    // Two idle rollbacks, in one line or in two seconds' lines.
    const bool together =
        result.err.find("table_server: rolled back 2 transactions: idle timeout\n") !=
        std::string::npos;
    std::size_t singles = 0;
    for (std::size_t at = result.err.find("rolled back 1 transaction: idle timeout\n");
         at != std::string::npos;
         at = result.err.find("rolled back 1 transaction: idle timeout\n", at + 1)) {
        ++singles;
    }
    EXPECT_TRUE(together || singles == 2) << result.err;
    EXPECT_NE(result.err.find("table_server: rolled back 1 transaction: deadlock\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(" closed"), std::string::npos) << "not -v: " << result.err;
}

// The pool's connections in use and idle, the requests waiting for one, the
// connections made and PostgreSQL's errors by class, over a deadlock that
// PostgreSQL breaks while a third client waits for the pool.
class MetricsPg : public tablekit_test::PostgresTest {};

TEST_F(MetricsPg, PoolAndErrorsOfPostgresqlShowOnThePage) {
    MetricsServer metrics({"-d", postgres().create_database(), "-P", "2"});
    const std::string pool = "tablekit_pg_pool_connections{state=";
    const Samples idle = metrics.scrape();
    EXPECT_EQ(idle.at(pool + "\"in_use\"}"), 0);
    EXPECT_EQ(idle.at(pool + "\"idle\"}"), 2);
    EXPECT_EQ(idle.at("tablekit_pg_pool_waiting"), 0);
    EXPECT_EQ(idle.count("tablekit_pg_errors_total{class=\"40\"}"), 0u);

    auto first = logged_in(metrics.port());
    auto second = logged_in(metrics.port());
    auto third = logged_in(metrics.port());
    exchange(*first, {{"PUSH 1", OK}, {"SET t1 k1", OK}, {"PUSH 2", OK}, {"SET t2 k2", OK}});
    exchange(*first, {{"BEGIN", OK}, {"GET t1 k1", OK}});
    exchange(*second, {{"BEGIN", OK}, {"GET t2 k2", OK}});
    third->send("GET t1 k1\n");  // both connections are taken
    const Samples full = metrics.wait_for(
        {{pool + "\"in_use\"}", 2}, {pool + "\"idle\"}", 0}, {"tablekit_pg_pool_waiting", 1}});
    EXPECT_EQ(full.at("tablekit_pg_pool_waiting"), 1);
    EXPECT_EQ(full.at(pool + "\"in_use\"}"), 2);

    first->send("GET t2 k2\n");
    second->send("GET t1 k1\n");
    const std::string first_reply = first->read_line(PATIENCE);
    const std::string second_reply = second->read_line(PATIENCE);
    const bool first_lost = first_reply.rfind("FAILED \"deadlock on table", 0) == 0;
    EXPECT_NE(first_lost, second_reply.rfind("FAILED \"deadlock on table", 0) == 0)
        << first_reply << second_reply;
    LineClient &survivor = first_lost ? *second : *first;
    EXPECT_EQ(first_lost ? second_reply : first_reply, OK);
    EXPECT_EQ(survivor.request("COMMIT"), OK);
    EXPECT_EQ(third->read_line(PATIENCE), OK);

    const Samples after = metrics.wait_for({{pool + "\"in_use\"}", 0},
                                            {"tablekit_pg_pool_waiting", 0},
                                            {"tablekit_pg_errors_total{class=\"40\"}", 1},
                                            {rolled_back("deadlock"), 1}});
    EXPECT_EQ(after.at("tablekit_pg_errors_total{class=\"40\"}"), 1);
    EXPECT_EQ(after.at(rolled_back("deadlock")), 1);
    EXPECT_EQ(after.at(pool + "\"in_use\"}"), 0);
    EXPECT_GE(after.at("tablekit_pg_connections_made_total"), 2);
    EXPECT_EQ(after.count("tablekit_table_memory_used_bytes"), 0u) << "no -m with PostgreSQL";
}

// The line of text that holds part, without its newline; empty when none.
std::string line_with(const std::string &text, const std::string &part) {
    const std::size_t at = text.find(part);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t start = text.rfind('\n', at);
    const std::size_t begin = start == std::string::npos ? 0 : start + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

// Expects the journal's line that holds text to begin with priority, then
// table_server's own words, with no time: journald adds that.
void expect_in_journal(const std::string &journal, const std::string &priority,
                       const std::string &text) {
    const std::string line = line_with(journal, text);
    ASSERT_FALSE(line.empty()) << text << " in " << journal;
    EXPECT_EQ(line.rfind(priority + "table_server: ", 0), 0u) << line;
}

// Expects every line of the log to begin with a priority, as the journal's do.
void expect_journal_form(const std::string &text) {
    for (std::size_t start = 0; start < text.size(); start = text.find('\n', start) + 1) {
        EXPECT_EQ(text[start], '<') << "a line not in the journal's form: " << text;
    }
}

const std::string FILE_FAILED = "tablekit_file_store_failed_groups_total";
const std::string SYNC_FAILED = "tablekit_file_store_sync_failures_total";

// A file deleted under the server: the group it cannot take is a failed
// group, not a sync failure, the server goes on serving the page, and the
// store's failure line is an error in the journal.
TEST(MetricsFileStore, AGroupTheFileCannotTakeIsAFailedGroupAndTheServerGoesOn) {
    tablekit_test::TempDir dir;
    const std::string path = dir.file("tables.db");
    JournalFile journal;
    Launch launch;
    launch.journal = &journal;
    MetricsServer metrics({"-d", path}, launch);
    auto client = logged_in(metrics.port());
    exchange(*client, {{"PUSH 1", OK}, {"SET t1 k1", OK}, {"PUSH 2", OK}});
    const Samples before = metrics.wait_for({{"tablekit_file_store_groups_total", 1}});
    ASSERT_EQ(before.at("tablekit_file_store_groups_total"), 1);
    std::remove(path.c_str());
    exchange(*client, {{"SET t1 k1",
                        "FAILED \"the table store cannot be written: its file was deleted or "
                        "replaced\"\n"}});
    const Samples after = metrics.wait_for({{FILE_FAILED, before.at(FILE_FAILED) + 1}});
    EXPECT_EQ(after.at(FILE_FAILED), before.at(FILE_FAILED) + 1);
    EXPECT_EQ(after.at(SYNC_FAILED), before.at(SYNC_FAILED));
    EXPECT_EQ(after.at("tablekit_file_store_groups_total"), 2);
    EXPECT_EQ(after.at(failed("store")), before.at(failed("store")) + 1);
    exchange(*client, {{"BYE", OK}});
    const ProcessResult result = metrics.server().stop();
    EXPECT_EQ(result.exit_status, 0);
    const std::string text = journal.text();
    expect_in_journal(text, "<3>",
                      "table store " + path +
                          ": its file was deleted or replaced while in use; no more changes are "
                          "taken");
    expect_in_journal(text, "<6>", "stopped");
    expect_journal_form(text);
}

// A sync that fails, in each sync mode: whether the change made after the
// failure began is answered, and the log's line for the failure.
struct SyncFailureCase {
    const char *name;
    std::vector<std::string> arguments;
    // Unanswered when its group's sync fails; answered OK when its group is
    // written before the sync a second later, or refused after that sync.
    bool answered;
    std::string failure;  // after "table store PATH: "
};

const SyncFailureCase SYNC_FAILURES[] = {
    {"always",
     {},
     false,
     "a group of 1 batch may or may not be in the file: disk I/O error (SQLite code 1034); no "
     "more changes are taken"},
    {"second",
     {"-s", "second"},
     true,
     "sync of the write-ahead log failed: disk I/O error (SQLite code 1034); no more changes are "
     "taken"},
};

const std::string MUST_RESTART =
    "FAILED \"the table store cannot be written: its file failed and the server must "
    "restart\"\n";

// The server stops with status 1 at its next look at the store (within a
// second) and takes its page with it, so a scrape can only catch the failure
// in that moment: each page that a scrape gets once a later write was
// refused shows the one sync failure and the groups that failed. The store's
// failure lines are errors in the journal.
TEST(MetricsFileStore, AFailedSyncIsCountedOnThePageUntilTheServerStops) {
    for (const SyncFailureCase &c : SYNC_FAILURES) {
        SCOPED_TRACE(c.name);
        tablekit_test::TempDir dir;
        const std::string path = dir.file("tables.db");
        const std::string trigger = dir.file("fail syncs");
        JournalFile journal;
        Launch launch;
        launch.journal = &journal;
        const char *asan = std::getenv("ASAN_OPTIONS");
        // The preloaded library comes before a sanitizer's runtime.
        launch.environment = {"LD_PRELOAD=" FAILING_SYNC_PRELOAD, "TABLEKIT_FAIL_SYNCS=" + trigger,
                              std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                  ":verify_asan_link_order=0"};
        std::vector<std::string> arguments = {"-d", path};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        MetricsServer metrics(arguments, launch);
        auto client = logged_in(metrics.port());
        auto later = logged_in(metrics.port());
        // The first change starts the write-ahead log, which syncs.
        exchange(*client, {{"PUSH 1", OK}, {"SET t1 k0", OK}, {"PUSH 2", OK}});
        exchange(*later, {{"PUSH 3", OK}});
        const Samples before = metrics.wait_for({{"tablekit_file_store_groups_total", 1}});
        ASSERT_EQ(before.at(SYNC_FAILED), 0);
        tablekit_test::write_file(trigger, "");
        // Groups that fail: the change's, unanswered or refused, and the later one's.
        double groups_failed = 2;
        if (c.answered) {
            const std::string reply = client->request("SET t1 k1");
            EXPECT_TRUE(reply == OK || reply == MUST_RESTART) << reply;
            groups_failed = reply == OK ? 1 : 2;
        } else {
            client->send("SET t1 k1\n");
        }
        const std::string failure = "table store " + path + ": " + c.failure;
        ASSERT_TRUE(metrics.wait_for_log(failure)) << metrics.log();
        bool refused = false;
        bool scraped = false;
        try {
            refused = later->request("SET t1 k9") == MUST_RESTART;
        } catch (const std::runtime_error &) {
            // The server stopped first.
        }
        if (refused) {
            const ProcessResult page = curl(metrics.url());
            scraped = page.exit_status == 0;
            if (scraped) {
                const Samples after = parse_page(page.out);
                EXPECT_EQ(after.at(SYNC_FAILED), 1) << page.out;
                EXPECT_EQ(after.at(FILE_FAILED), before.at(FILE_FAILED) + groups_failed)
                    << page.out;
            }
        }
        std::printf("%s: the later write was %s; the page was %s\n", c.name,
                    refused ? "refused" : "not answered", scraped ? "scraped" : "gone");
        EXPECT_TRUE(client->closed_by_peer(PATIENCE));
        const ProcessResult stopped = metrics.server().process().wait();
        metrics.server().stop();
        EXPECT_TRUE(stopped.exited);
        EXPECT_EQ(stopped.exit_status, 1);
        const std::string text = journal.text();
        expect_in_journal(text, "<3>", failure);
        expect_in_journal(text, "<3>", "stopping: after a failure of table store " + path);
        EXPECT_EQ(text.find("table_server: stopped\n"), std::string::npos) << text;
        expect_journal_form(text);
    }
}

// What a client does across the stop of the server's PostgreSQL: what it
// sends before, and the request after, with its reply.
struct PgLossCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> before;
    std::string request;
    std::string reply;
};

const std::string UNAVAILABLE = "FAILED \"store unavailable\"\n";
const std::string UNAVAILABLE_ROLLED_BACK =
    "FAILED \"store unavailable; transaction rolled back\"\n";

const PgLossCase PG_LOSSES[] = {
    {"a request", {}, "GET t1 k1", UNAVAILABLE},
    {"a transaction's next request",
     {{"BEGIN", OK}, {"GET t1 k1", OK}},
     "GET t1 k1",
     UNAVAILABLE_ROLLED_BACK},
    {"a transaction's commit",
     {{"BEGIN", OK}, {"PUSH 2", OK}, {"SET t1 k2", OK}},
     "COMMIT",
     UNAVAILABLE_ROLLED_BACK},
};

// PostgreSQL of the test's own that stops under the server and starts
// again: the request fails as unavailable, counted as a connection error
// (class 08), the log says PostgreSQL was lost, as an error, and found
// again, and the pool connects anew.
TEST(MetricsPgLost, PostgresqlGoneIsCountedAsClass08AndLoggedInTheJournal) {
    if (tablekit_test::postgres_bin_dir().empty() && std::getenv("CI") == nullptr) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    for (const PgLossCase &c : PG_LOSSES) {
        SCOPED_TRACE(c.name);
        tablekit_test::PostgresServer postgres;
        const std::string uri = postgres.create_database();
        JournalFile journal;
        Launch launch;
        launch.journal = &journal;
        MetricsServer metrics({"-d", uri, "-P", "2"}, launch);
        const std::string lost = "tablekit_pg_errors_total{class=\"08\"}";
        auto client = logged_in(metrics.port());
        exchange(*client, {{"PUSH 1", OK}, {"SET t1 k1", OK}});
        exchange(*client, c.before);
        const Samples before = metrics.scrape();
        EXPECT_EQ(before.count(lost), 0u);

        postgres.stop();
        EXPECT_EQ(client->request(c.request), c.reply);
        const Samples down = metrics.wait_for({{lost, 1}});
        EXPECT_EQ(down.count(lost) == 1 ? down.at(lost) : 0, 1) << "counted in other classes?";
        const std::string cannot_reach = "cannot reach PostgreSQL at ";
        EXPECT_TRUE(metrics.wait_for_log(cannot_reach)) << metrics.log();

        postgres.start();
        std::string reply;
        tablekit_test::wait_until(
            [&] {
                reply = client->request("GET t1 k1");
                EXPECT_TRUE(reply == OK || reply == UNAVAILABLE) << reply;
                return reply == OK;
            },
            PATIENCE, POLL);
        ASSERT_EQ(reply, OK);
        exchange(*client, {{"TOP", "DATA 1\n"}});
        const std::string again = " is reachable again";
        EXPECT_TRUE(metrics.wait_for_log(again)) << metrics.log();
        const Samples up = metrics.scrape();
        EXPECT_GT(up.at("tablekit_pg_connections_made_total"),
                  before.at("tablekit_pg_connections_made_total"));
        exchange(*client, {{"BYE", OK}});
        const ProcessResult result = metrics.server().stop();
        EXPECT_EQ(result.exit_status, 0);
        const std::string text = journal.text();
        expect_in_journal(text, "<3>", cannot_reach);
        EXPECT_NE(line_with(text, cannot_reach)
                      .find("; requests fail with \"store unavailable\" until it is back"),
                  std::string::npos)
            << text;
        expect_in_journal(text, "<6>", again);
        expect_journal_form(text);
    }
}

// Connections that the server gives up itself, for a client gone while its
// transaction waits in PostgreSQL for a table and at the stop, tell nothing
// of PostgreSQL: the log names no loss.
TEST(MetricsPgLost, ConnectionsTheServerGivesUpAreNotLoggedAsPostgresqlLost) {
    if (tablekit_test::postgres_bin_dir().empty() && std::getenv("CI") == nullptr) {
        GTEST_SKIP() << "PostgreSQL is not installed";
    }
    tablekit_test::PostgresServer postgres;
    const std::string uri = postgres.create_database();
    JournalFile journal;
    Launch launch;
    launch.journal = &journal;
    MetricsServer metrics({"-d", uri, "-P", "3"}, launch);
    auto holder = logged_in(metrics.port());
    exchange(*holder, {{"PUSH 1", OK}, {"SET t1 k1", OK}, {"BEGIN", OK}, {"GET t1 k1", OK}});
    {
        auto waiter = logged_in(metrics.port());
        exchange(*waiter, {{"BEGIN", OK}});
        waiter->send("GET t1 k1\n");
        ASSERT_TRUE(tablekit_test::wait_for_lock_waiters(uri, 1, PATIENCE));
        waiter->reset_on_close();
    }
    EXPECT_TRUE(tablekit_test::wait_for_lock_waiters(uri, 0, PATIENCE));
    auto stopped_waiter = logged_in(metrics.port());
    exchange(*stopped_waiter, {{"BEGIN", OK}});
    stopped_waiter->send("GET t1 k1\n");
    ASSERT_TRUE(tablekit_test::wait_for_lock_waiters(uri, 1, PATIENCE));
    const ProcessResult result = metrics.server().stop();
    EXPECT_EQ(result.exit_status, 0);
    const std::string text = journal.text();
    EXPECT_EQ(text.find("cannot reach PostgreSQL"), std::string::npos) << text;
    EXPECT_EQ(text.find("reachable again"), std::string::npos) << text;
    expect_journal_form(text);
}

// With a low descriptor limit and every connection that the start line
// allows open, each busy with a change, the page is still served to as many
// scrapers at once as the server keeps descriptors for, and the next client
// meanwhile is refused as past the cap, not for want of a descriptor; for
// each store, whose own descriptors the cap leaves out.
TEST(MetricsLimits, APageIsServedWithEveryConnectionOfTheCapOpen) {
    constexpr int LIMIT = 64;
    enum class Store { memory, file, postgresql };
    const std::pair<const char *, Store> stores[] = {
        {"memory", Store::memory}, {"file", Store::file}, {"PostgreSQL", Store::postgresql}};
    for (const auto &[name, store] : stores) {
        SCOPED_TRACE(name);
        tablekit_test::TempDir dir;
        std::unique_ptr<tablekit_test::PostgresServer> postgres;
        std::vector<std::string> arguments = {"-w", "2"};
        if (store == Store::file) {
            arguments.insert(arguments.end(), {"-d", dir.file("tables.db")});
        } else if (store == Store::postgresql) {
            if (tablekit_test::postgres_bin_dir().empty() && std::getenv("CI") == nullptr) {
                continue;  // PostgreSQL is not installed
            }
            postgres = std::make_unique<tablekit_test::PostgresServer>();
            arguments.insert(arguments.end(), {"-d", postgres->create_database(), "-P", "2"});
        }
        JournalFile journal;
        Launch launch;
        launch.descriptor_limit = LIMIT;
        launch.journal = &journal;
        MetricsServer metrics(arguments, launch);
        const std::string start = line_with(metrics.log(), "table_server: started on ");
        const long cap = tablekit_test::announced_cap(start + "\n");
        ASSERT_GT(cap, 0) << start;
        EXPECT_EQ(start.rfind("<6>", 0), 0u) << start;
        EXPECT_NE(start.find(" connections (lowered from 10000 to fit the limit of " +
                             std::to_string(LIMIT) + " open files)"),
                  std::string::npos)
            << start;

        std::vector<std::unique_ptr<LineClient>> served;
        for (long i = 0; i < cap; ++i) {
            served.push_back(std::make_unique<LineClient>(metrics.port()));
            served.back()->send("LOGIN u1\nPUSH " + std::to_string(i) + "\nSET t1 k" +
                                std::to_string(i) + "\n");
        }
        for (long i = 0; i < cap; ++i) {
            for (int reply = 0; reply < 3; ++reply) {
                ASSERT_EQ(served[i]->read_line(PATIENCE), OK) << "connection " << i;
            }
        }
        // As many scrapers as are served at once, each half way through its
        // request, which the server has read: each holds a descriptor.
        std::vector<std::unique_ptr<LineClient>> scrapers;
        for (unsigned int i = 0; i < 4; ++i) {
            scrapers.push_back(std::make_unique<LineClient>(metrics.metrics_port()));
            scrapers.back()->send("GET /metrics HTTP/1.0\r\n");
            ASSERT_TRUE(scrapers.back()->wait_until_peer_read(PATIENCE)) << "scraper " << i;
        }
        {
            LineClient refused(metrics.port());
            EXPECT_EQ(refused.read_line(PATIENCE), "ERROR \"too many connections\"\n");
        }
        for (auto &scraper : scrapers) {
            scraper->send("\r\n");
            EXPECT_EQ(scraper->read_line(PATIENCE), "HTTP/1.1 200 OK\r\n");
        }
        const Samples after =
            metrics.wait_for({{"tablekit_connections_refused_total{reason=\"cap\"}", 1}});
        EXPECT_EQ(after.at("tablekit_connections_refused_total{reason=\"cap\"}"), 1);
        EXPECT_EQ(after.at("tablekit_connections_refused_total{reason=\"descriptors\"}"), 0);
        EXPECT_EQ(after.at("tablekit_connections_accepted_total"), cap);
        EXPECT_EQ(after.at("tablekit_connections_open"), cap);
        EXPECT_EQ(served.front()->request("GET t1 k" + std::to_string(cap - 1)), OK);
        EXPECT_EQ(served.front()->request("TOP"), "DATA " + std::to_string(cap - 1) + "\n");
        served.clear();
        scrapers.clear();
        const ProcessResult result = metrics.server().stop();
        EXPECT_EQ(result.exit_status, 0);
        const std::string text = journal.text();
        expect_in_journal(text, "<4>", "refused 1 connection: too many connections");
        expect_in_journal(text, "<6>", "stopped");
        EXPECT_EQ(text.find("out of file descriptors"), std::string::npos) << text;
        expect_journal_form(text);
    }
}

}  // namespace
