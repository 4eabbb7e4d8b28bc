// table_server -d FILE as a process: the protocol over a file store, what a
// restart and a kill -9 keep, the file's faults, and the start's refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dialogue_player.h"
#include "line_client.h"
#include "process_runner.h"
#include "protocol_dialogues.h"
#include "server_fixture.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::Dialogue;
using tablekit_test::file_bytes;
using tablekit_test::LineClient;
using tablekit_test::overwrite_page;
using tablekit_test::ProcessResult;
using tablekit_test::program_path;
using tablekit_test::ServerProcess;
using tablekit_test::SharedDialogue;
using tablekit_test::TempDir;

const std::string SYNC_MODES[] = {"always", "second"};

// The name of a dialogue instance: the dialogue's, then the sync mode.
struct ModeDialogueName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo &info) const {
        return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
    }
};

class StoredDialogue : public testing::TestWithParam<std::tuple<Dialogue, std::string>> {};

TEST_P(StoredDialogue, RepliesAsInMemory) {
    TempDir dir;
    ServerProcess server({"-d", dir.file("tables.db"), "-s", std::get<1>(GetParam())});
    tablekit_test::play_dialogue(server, std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Protocol, StoredDialogue,
                         testing::Combine(testing::ValuesIn(tablekit_test::protocol_dialogues()),
                                          testing::ValuesIn(SYNC_MODES)),
                         ModeDialogueName());

class StoredSharedDialogue
    : public testing::TestWithParam<std::tuple<SharedDialogue, std::string>> {};

TEST_P(StoredSharedDialogue, RepliesAsInMemory) {
    TempDir dir;
    ServerProcess server({"-d", dir.file("tables.db"), "-s", std::get<1>(GetParam())});
    tablekit_test::play_shared_dialogue(server, std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Protocol, StoredSharedDialogue,
                         testing::Combine(testing::ValuesIn(tablekit_test::shared_dialogues()),
                                          testing::ValuesIn(SYNC_MODES)),
                         ModeDialogueName());

class StoredRace : public testing::TestWithParam<std::tuple<tablekit_test::Race, std::string>> {};

TEST_P(StoredRace, GivesTheAnswersOfMemory) {
    TempDir dir;
    ServerProcess server({"-d", dir.file("tables.db"), "-s", std::get<1>(GetParam())});
    tablekit_test::play_race(server, std::get<0>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Protocol, StoredRace,
                         testing::Combine(testing::ValuesIn(tablekit_test::shared_races()),
                                          testing::ValuesIn(SYNC_MODES)),
                         ModeDialogueName());

// A client logged in on the server.
struct Client {
    explicit Client(const std::string &port) : line(port) {
        EXPECT_EQ(line.request("LOGIN u1"), "OK\n");
    }
    // Sends each request in turn, expecting OK for each.
    void all_ok(const std::vector<std::string> &requests) {
        for (const std::string &request : requests) {
            ASSERT_EQ(line.request(request), "OK\n") << request;
        }
    }
    // The DATA line a GET then TOP shows, or the GET's refusal.
    std::string cell(const std::string &table, const std::string &key) {
        const std::string got = line.request("GET " + table + " " + key);
        if (got != "OK\n") {
            return got;
        }
        const std::string top = line.request("TOP");
        line.request("POP");
        return top;
    }
    LineClient line;
};

std::string data(const std::string &value) { return "DATA " + value + "\n"; }
std::string no_table(const std::string &table) {
    return "FAILED \"no such table " + table + "\"\n";
}

// Ends the server as a crash would, with nothing written or synced after,
// once its log so far holds nothing but its own lines (no sanitizer's).
ProcessResult kill_hard(ServerProcess &server) {
    const std::string log = server.process().errors_so_far();
    for (std::size_t start = 0; start < log.size();) {
        EXPECT_TRUE(tablekit_test::is_log_time_at(log, start) &&
                    log.compare(start + tablekit_test::LOG_TIME_BYTES, 14, "table_server: ") == 0)
            << log;
        const std::size_t end = log.find('\n', start);
        start = end == std::string::npos ? log.size() : end + 1;
    }
    server.process().send_signal(SIGKILL);
    return server.stop();
}

// The line the server logs on its store at start.
std::string store_line(const std::string &path, const std::string &mode,
                       const std::string &contents) {
    return "table_server: table store " + path + " (sync " + mode + "): " + contents +
           " loaded in ";
}

// A value may carry any byte but white space: here a NUL, a control byte, a
// quote, bytes past ASCII and DEL.
const std::string ODD_VALUE("a\0b\x01\"\xff\xc3\xa9\x7f~", 10);

TEST(StoredServer, WhatWasAcknowledgedComesBackAfterAStopAndAfterAKill) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "kill -9" : "SIGTERM");
        TempDir dir;
        const std::string path = dir.file("tables.db");
        {
            ServerProcess server({"-d", path});
            Client client(server.port());
            client.all_ok({"PUSH " + ODD_VALUE, "SET odd_table k1", "CREATE empty_table", "PUSH v1",
                           "SET t1 k1", "PUSH v2", "SET t1 k1", "BEGIN", "CREATE made_in_tx",
                           "PUSH 2", "SET made_in_tx k2", "PUSH 3", "SET odd_table k3", "COMMIT"});
            // A transaction still open at the end is not kept.
            Client open(server.port());
            open.all_ok(
                {"BEGIN", "CREATE never_kept", "PUSH 9", "SET t1 k1", "PUSH 9", "SET t1 k9"});
            if (killed) {
                EXPECT_EQ(kill_hard(server).term_signal, SIGKILL);
            } else {
                tablekit_test::expect_clean_stop(server, server.port());
            }
        }
        ServerProcess server({"-d", path});
        EXPECT_NE(server.process().errors_so_far().find(
                      store_line(path, "always", "4 tables and 4 cells")),
                  std::string::npos)
            << server.process().errors_so_far();
        Client client(server.port());
        EXPECT_EQ(client.cell("odd_table", "k1"), data(ODD_VALUE));
        EXPECT_EQ(client.cell("odd_table", "k3"), data("3"));
        EXPECT_EQ(client.cell("t1", "k1"), data("v2"));
        EXPECT_EQ(client.cell("t1", "k9"), "FAILED \"Key k9 does not exist\"\n");
        EXPECT_EQ(client.cell("made_in_tx", "k2"), data("2"));
        EXPECT_EQ(client.cell("empty_table", "k1"), "FAILED \"Key k1 does not exist\"\n");
        EXPECT_EQ(client.cell("never_kept", "k1"), no_table("never_kept"));
        EXPECT_EQ(client.line.request("CREATE empty_table"), "FAILED \"table exists\"\n");
    }
}

// A transaction far larger than one turn of a COMMIT: the server goes through
// all of its turns, while another client of the same worker is answered, and
// the file keeps the whole of it.
TEST(StoredServer, ATransactionOfManyCellsIsCommittedWholeInTurns) {
    constexpr int CELLS = 40000;
    constexpr int CHUNK = 1000;
    TempDir dir;
    const std::string path = dir.file("tables.db");
    {
        ServerProcess server({"-d", path});
        Client committer(server.port());
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::unique_ptr<Client>> others;  // one of them on the committer's worker
        for (unsigned c = 0; c < cores; ++c) {
            others.push_back(std::make_unique<Client>(server.port()));
        }
        committer.all_ok({"BEGIN"});
        for (int first = 0; first < CELLS; first += CHUNK) {
            std::string requests;
            for (int i = first; i < first + CHUNK; ++i) {
                requests += "PUSH v" + std::to_string(i) + "\nSET t1 k" + std::to_string(i) + "\n";
            }
            committer.line.send(requests);
            for (int i = 0; i < 2 * CHUNK; ++i) {
                ASSERT_EQ(committer.line.read_line(), "OK\n") << first;
            }
        }
        committer.line.send("COMMIT\n");
        for (auto &other : others) {
            EXPECT_EQ(other->line.request("PUSH 1"), "OK\n");
        }
        EXPECT_EQ(committer.line.read_line(std::chrono::seconds(60)), "OK\n");
        EXPECT_EQ(others.back()->cell("t1", "k0"), data("v0"));
        tablekit_test::expect_clean_stop(server, server.port());
    }
    ServerProcess server({"-d", path});
    EXPECT_NE(server.process().errors_so_far().find(
                  store_line(path, "always", "1 table and " + std::to_string(CELLS) + " cells")),
              std::string::npos)
        << server.process().errors_so_far();
    Client client(server.port());
    EXPECT_EQ(client.cell("t1", "k" + std::to_string(CELLS - 1)),
              data("v" + std::to_string(CELLS - 1)));
}

// One client's writes during a round of load, and what a restart must show
// of them: the last acknowledged one or one of those left unanswered after it.
struct WriterLog {
    std::string acknowledged;                 // DATA line of the last value with an OK
    std::vector<std::string> unacknowledged;  // DATA lines sent since, with no OK
    std::vector<std::string> refusals;        // failures while the server was up
};

// Runs one of the programs against the server at port; true when it
// succeeded. A failure before the kill is recorded as a refusal.
bool run_program(const std::string &name, std::vector<std::string> arguments,
                 const std::string &port, const std::atomic<bool> &killed, WriterLog &log) {
    std::vector<std::string> argv{program_path(name), "127.0.0.1", port, "u1"};
    if (name == "bump_datum") {
        argv.insert(argv.begin() + 1, "-t");
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    tablekit_test::ProcessOptions options;
    options.time_limit = 20s;
    const ProcessResult result = tablekit_test::run_process(argv, options);
    const bool ok = result.exited && result.exit_status == 0 && result.err.empty();
    if (!ok && !killed.load()) {
        log.refusals.push_back(name + ": " + result.err);
    }
    return ok;
}

// The load of one round: store_datum runs, bump_datum -t runs, and a
// transaction over two tables from a LineClient, each writer on a cell of
// its own, until stopping.
class RoundLoad {
  public:
    static constexpr int STORES = 2;
    static constexpr int BUMPS = 2;

    RoundLoad(const std::string &port, int round, std::vector<WriterLog> &logs)
        : m_port(port), m_round(round), m_logs(logs) {}

    void start() {
        for (int i = 0; i < STORES; ++i) {
            m_threads.emplace_back([this, i] { store(i); });
        }
        for (int i = 0; i < BUMPS; ++i) {
            m_threads.emplace_back([this, i] { bump(i); });
        }
        m_threads.emplace_back([this] { pair(); });
    }
    // Called right before the server is killed.
    void killing() { m_killed = true; }
    void join() {
        for (std::thread &thread : m_threads) {
            thread.join();
        }
    }
    // Changes acknowledged in the round.
    int acknowledged() const {
        int sum = 0;
        for (const auto &count : m_acknowledged) {
            sum += count.load();
        }
        return sum;
    }
    // True once each writer has had a change acknowledged in the round.
    bool every_writer_acknowledged() const {
        for (const auto &count : m_acknowledged) {
            if (count.load() == 0) {
                return false;
            }
        }
        return true;
    }

  private:
    void store(int i) {
        WriterLog &log = m_logs[static_cast<std::size_t>(i)];
        for (int n = 0; !m_killed; ++n) {
            const std::string value = "r" + std::to_string(m_round) + "n" + std::to_string(n);
            if (run_program("store_datum", {"plain", "s" + std::to_string(i), value}, m_port,
                            m_killed, log)) {
                log.acknowledged = data(value);
                log.unacknowledged.clear();
                ++m_acknowledged[static_cast<std::size_t>(i)];
            } else {
                log.unacknowledged.push_back(data(value));
            }
        }
    }
    // An unanswered bump may have landed, and so may each one after it.
    void bump(int i) {
        WriterLog &log = m_logs[static_cast<std::size_t>(STORES + i)];
        while (!m_killed) {
            const long acknowledged = std::stol(log.acknowledged.substr(5));
            if (run_program("bump_datum", {"counts", "b" + std::to_string(i)}, m_port, m_killed,
                            log)) {
                log.acknowledged = data(std::to_string(acknowledged + 1));
                log.unacknowledged.clear();
                ++m_acknowledged[static_cast<std::size_t>(STORES + i)];
            } else {
                const long landed = acknowledged + 1 + static_cast<long>(log.unacknowledged.size());
                log.unacknowledged.push_back(data(std::to_string(landed)));
            }
        }
    }
    // Writes n into both tables in one transaction, n counting up.
    void pair() {
        WriterLog &log = m_logs.back();
        try {
            Client client(m_port);
            for (int n = 0; !m_killed; ++n) {
                const std::string value = "r" + std::to_string(m_round) + "n" + std::to_string(n);
                log.unacknowledged.push_back(data(value));
                for (const std::string &request :
                     std::vector<std::string>{"BEGIN", "PUSH " + value, "SET pair_a k1",
                                              "PUSH " + value, "SET pair_b k1", "COMMIT"}) {
                    const std::string reply = client.line.request(request);
                    if (reply != "OK\n") {
                        log.refusals.push_back(request + ": " + reply);
                        return;
                    }
                }
                log.acknowledged = data(value);
                log.unacknowledged.clear();
                ++m_acknowledged.back();
            }
        } catch (const std::runtime_error &e) {
            if (!m_killed) {
                log.refusals.push_back(std::string("pair: ") + e.what());
            }
        }
    }

    const std::string m_port;
    const int m_round;
    std::vector<WriterLog> &m_logs;
    std::atomic<bool> m_killed{false};
    std::array<std::atomic<int>, STORES + BUMPS + 1> m_acknowledged{};  // per writer
    std::vector<std::thread> m_threads;
};

// What the restarted server holds of a writer's cell: the last value it
// acknowledged, or one left unanswered after it. The cell then counts as
// acknowledged, since the next round goes on from it.
void expect_kept(Client &client, const std::string &table, const std::string &key, WriterLog &log) {
    const std::string shown = client.cell(table, key);
    bool allowed = shown == log.acknowledged;
    for (const std::string &value : log.unacknowledged) {
        allowed = allowed || shown == value;
    }
    EXPECT_TRUE(allowed) << table << " " << key << " shows " << shown << ", acknowledged "
                         << log.acknowledged;
    log.acknowledged = shown;
    log.unacknowledged.clear();
}

// 20 rounds of load on one file, each ended by kill -9 and checked after a
// restart: every acknowledged change is there, nothing was refused, and the
// two-table transaction is whole. The rounds alternate the sync modes, both
// of which keep what was acknowledged when only the process dies.
TEST(StoredServer, KillsUnderLoadKeepEveryAcknowledgedChange) {
    constexpr int ROUNDS = 20;
    TempDir dir;
    const std::string path = dir.file("tables.db");
    std::vector<WriterLog> logs(RoundLoad::STORES + RoundLoad::BUMPS + 1);
    {
        ServerProcess server({"-d", path});
        Client client(server.port());
        for (int i = 0; i < RoundLoad::STORES; ++i) {
            client.all_ok({"PUSH start", "SET plain s" + std::to_string(i)});
            logs[i].acknowledged = data("start");
        }
        for (int i = 0; i < RoundLoad::BUMPS; ++i) {
            client.all_ok({"PUSH 0", "SET counts b" + std::to_string(i)});
            logs[RoundLoad::STORES + i].acknowledged = data("0");
        }
        client.all_ok({"PUSH start", "SET pair_a k1", "PUSH start", "SET pair_b k1"});
        logs.back().acknowledged = data("start");
    }
    int acknowledged_changes = 0;
    for (int round = 0; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string mode = round % 2 == 0 ? "always" : "second";
        ServerProcess server({"-d", path, "-s", mode});
        {
            Client client(server.port());
            for (int i = 0; i < RoundLoad::STORES; ++i) {
                expect_kept(client, "plain", "s" + std::to_string(i), logs[i]);
            }
            for (int i = 0; i < RoundLoad::BUMPS; ++i) {
                expect_kept(client, "counts", "b" + std::to_string(i), logs[RoundLoad::STORES + i]);
            }
            EXPECT_EQ(client.cell("pair_a", "k1"), client.cell("pair_b", "k1"));
            expect_kept(client, "pair_a", "k1", logs.back());
        }
        if (round == ROUNDS) {
            break;
        }
        RoundLoad load(server.port(), round, logs);
        load.start();
        // A few hundred ms of load, and on a slow machine as long as it takes
        // for each writer to have one change acknowledged.
        std::this_thread::sleep_for(300ms);
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (!load.every_writer_acknowledged() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(load.every_writer_acknowledged());
        load.killing();
        kill_hard(server);
        load.join();
        acknowledged_changes += load.acknowledged();
        for (WriterLog &log : logs) {
            EXPECT_TRUE(log.refusals.empty()) << log.refusals.front();
            log.refusals.clear();
        }
    }
    std::printf("%d changes acknowledged over %d rounds\n", acknowledged_changes, ROUNDS);
}

// Runs table_server with the arguments until it ends (it must, within the
// limit: these start-ups fail).
ProcessResult run_server(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{program_path("table_server"), "-p", "0"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    tablekit_test::ProcessOptions options;
    options.time_limit = 10s;
    return tablekit_test::run_process(argv, options);
}

// Fills the store at path with a value of 1,000 bytes in each of cells
// cells of table t1, through a server.
void fill_store(const std::string &path, int cells) {
    ServerProcess server({"-d", path, "-s", "second"});
    Client client(server.port());
    const std::string value(1000, 'v');
    for (int i = 0; i < cells; ++i) {
        client.all_ok({"PUSH " + value, "SET t1 k" + std::to_string(i)});
    }
}

// The cells of table in the file, as "key value" lines in key order, read by
// the sqlite3 shell while the server runs.
std::string file_cells(const std::string &path, const std::string &table) {
    const ProcessResult read = tablekit_test::run_process(
        {"/usr/bin/sqlite3", "-separator", " ", path,
         "SELECT key, value FROM cells WHERE table_name = '" + table + "' ORDER BY key"});
    EXPECT_TRUE(read.exited && read.exit_status == 0) << read.err;
    return read.out;
}

// Writers on every worker set the same few keys at once, many writes in
// flight each, so that the store's answers to one group reach several
// workers at a time: once they are all answered, memory shows what the file
// holds, round after round, however those workers interleaved.
TEST(StoredServer, WritersOfOneKeyOnEveryWorkerLeaveMemoryAsTheFileHoldsIt) {
    constexpr int WRITERS = 8;
    constexpr int ROUNDS = 100;
    constexpr int WRITES = 12;  // per writer and round, sent at once
    const std::array<std::string, 2> keys = {"k0", "k1"};
    TempDir dir;
    const std::string path = dir.file("tables.db");
    ServerProcess server({"-d", path, "-s", "second", "-w", "4"});
    std::vector<std::unique_ptr<Client>> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.push_back(std::make_unique<Client>(server.port()));
    }
    Client reader(server.port());
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::thread> threads;
        std::vector<std::string> failures(WRITERS);
        for (int w = 0; w < WRITERS; ++w) {
            threads.emplace_back([&, w] {
                std::string requests;
                for (int i = 0; i < WRITES; ++i) {
                    requests += "PUSH " + std::to_string(round) + "." + std::to_string(w) + "." +
                                std::to_string(i) + "\nSET t1 " + keys[i % keys.size()] + "\n";
                }
                writers[w]->line.send(requests);
                for (int i = 0; i < 2 * WRITES; ++i) {
                    const std::string reply = writers[w]->line.read_line();
                    if (reply != "OK\n") failures[w] += reply.empty() ? "(none)" : reply;
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
        for (const std::string &failure : failures) ASSERT_EQ(failure, "");
        std::string memory;
        for (const std::string &key : keys) {
            const std::string shown = reader.cell("t1", key);
            ASSERT_EQ(shown.rfind("DATA ", 0), 0u) << shown;
            memory += key + " " + shown.substr(5);
        }
        ASSERT_EQ(memory, file_cells(path, "t1")) << "round " << round;
    }
}

TEST(StoredServer, RefusesToStartOnAFileItCannotUseAndLeavesItAsItWas) {
    using Path = const std::string &;
    struct Case {
        const char *name;
        std::function<void(Path path)> make;
        std::vector<std::string> more_arguments;
        std::function<std::string(Path path)> error;
    };
    const Case cases[] = {
        {"not a store",
         [](Path p) { tablekit_test::write_file(p, "hello, world\n"); },
         {},
         [](Path p) { return p + " is not a table store: not an SQLite database"; }},
        {"corrupt",
         [](Path p) {
             fill_store(p, 10);
             overwrite_page(p, 3);  // the root of the cells
         },
         {},
         [](Path p) { return "table store " + p + " is corrupt"; }},
        {"no such directory",
         [](Path) {},
         {},
         [](Path p) { return "cannot open table store " + p + ": No such file or directory"; }},
        {"bigger than -m",
         [](Path p) { fill_store(p, 1100); },
         {"-m", "1"},
         [](Path p) { return "table store " + p + " does not fit in the 1 MiB for tables (-m)"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.name == std::string("no such directory")
                                     ? dir.file("none/tables.db")
                                     : dir.file("tables.db");
        c.make(path);
        const std::string before = file_bytes(path);
        const std::vector<std::string> names = dir.names();
        std::vector<std::string> arguments{"-d", path};
        arguments.insert(arguments.end(), c.more_arguments.begin(), c.more_arguments.end());
        const ProcessResult result = run_server(arguments);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(tablekit_test::without_log_times(result.err),
                  "table_server: " + c.error(path) + "\n");
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_EQ(dir.names(), names);
    }
}

// A store's file may be changed while no server runs, by anyone: a name, key
// or value that no line of the protocol can carry is refused at start, and
// the log shows the offending text in a form that cannot forge its lines.
TEST(StoredServer, RefusesAStoreEditedToHoldWhatTheProtocolCannotCarry) {
    struct Case {
        const char *name;
        std::string sql;    // run by the sqlite3 shell on a store with t1 k1 v1
        std::string error;  // after "table store PATH is corrupt: "
    };
    const std::string bad_value = "the value at key \"k1\" in table \"t1\" cannot be sent";
    // SQLite has no repeat(): 2n hexadecimal zeros, each pair made one byte.
    const auto repeated = [](char byte, int count) {
        return "replace(hex(zeroblob(" + std::to_string(count) + ")), '00', '" + byte + "')";
    };
    const std::string many_cells =
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO cells SELECT 't1', 'k' || i, 'v' || i FROM n;";
    const Case cases[] = {
        {"value one byte too long", "UPDATE cells SET value = " + repeated('v', 1019), bad_value},
        {"value with a newline", "UPDATE cells SET value = 'v1' || char(10) || 'OK'", bad_value},
        {"value with a leading quote", "UPDATE cells SET value = '\"v1'", bad_value},
        {"value with a space", "UPDATE cells SET value = 'v 1'", bad_value},
        {"empty value", "UPDATE cells SET value = ''", bad_value},
        {"key that forges a log line",
         "UPDATE cells SET key = 'k1' || char(10) || 'table_server: stopped\\'",
         "invalid key \"k1\\x0atable_server: stopped\\x5c\" in table \"t1\""},
        {"key too long to show", "UPDATE cells SET key = 'k' || " + repeated('x', 2000),
         "invalid key \"k" + std::string(39, 'x') + "\"... (2001 bytes) in table \"t1\""},
        // Cells are checked in batches of some thousands, beside the load.
        {"value in the last of ten thousand cells",
         many_cells + "UPDATE cells SET value = 'v 1' WHERE key = 'k9999'",
         "the value at key \"k9999\" in table \"t1\" cannot be sent"},
        {"two cells far apart: the first in key order is named",
         many_cells + "UPDATE cells SET key = 'k9999 x' WHERE key = 'k9999';"
                      "UPDATE cells SET value = '' WHERE key = 'k1'",
         bad_value},
        {"table name with a quote and a byte past ASCII",
         "UPDATE tables SET name = 't\"' || char(233)", "invalid table name \"t\\x22\\xc3\\xa9\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("tables.db");
        {
            ServerProcess server({"-d", path});
            Client(server.port()).all_ok({"PUSH v1", "SET t1 k1"});
        }
        const ProcessResult edit = tablekit_test::run_process({"/usr/bin/sqlite3", path, c.sql});
        ASSERT_TRUE(edit.exited && edit.exit_status == 0) << edit.err;
        const std::string before = file_bytes(path);
        const std::vector<std::string> names = dir.names();
        const ProcessResult result = run_server({"-d", path});
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(tablekit_test::without_log_times(result.err),
                  "table_server: table store " + path + " is corrupt: " + c.error + "\n");
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_EQ(dir.names(), names);
    }
}

// A store whose directory the server may not write, where SQLite makes its log.
// Root writes any directory, so as root the server runs as nobody.
TEST(StoredServer, StoreInADirectoryThatCannotBeWrittenIsRefusedInPlainWords) {
    const bool root = geteuid() == 0;
    const std::string setpriv = "/usr/bin/setpriv";
    if (root && access(setpriv.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "running as root without " << setpriv;
    }
    TempDir dir;
    const std::string shut = dir.file("shut");
    const std::string path = shut + "/tables.db";
    ASSERT_EQ(mkdir(shut.c_str(), 0755), 0);
    fill_store(path, 1);
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    ASSERT_EQ(chmod(dir.file("").c_str(), 0755), 0);
    ASSERT_EQ(chmod(shut.c_str(), 0555), 0);
    std::vector<std::string> argv{program_path("table_server"), "-p", "0", "-d", path};
    if (root) {
        constexpr uid_t NOBODY = 65534;
        ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
        argv.insert(argv.begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const std::string before = file_bytes(path);
    tablekit_test::ProcessOptions options;
    options.time_limit = 10s;
    const ProcessResult result = tablekit_test::run_process(argv, options);
    chmod(shut.c_str(), 0755);  // for the TempDir to remove it
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(
        tablekit_test::without_log_times(result.err),
        "table_server: cannot open table store " + path + ": its directory cannot be written\n");
    EXPECT_EQ(file_bytes(path), before);
}

TEST(StoredServer, ASecondServerOnAFileInUseIsRefusedAndTheFirstGoesOn) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    ServerProcess first({"-d", path});
    Client client(first.port());
    client.all_ok({"PUSH 1", "SET t1 k1"});
    const ProcessResult second = run_server({"-d", path});
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(tablekit_test::without_log_times(second.err),
              "table_server: table store " + path + " is in use by another server\n");
    client.all_ok({"PUSH 2", "SET t1 k1"});
    EXPECT_EQ(client.cell("t1", "k1"), data("2"));
}

// A store loaded at start takes its share of -m: what fitted in memory
// alone no longer fits beside it.
TEST(StoredServer, TheLoadedStoreCountsAgainstTheMemoryLimit) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    fill_store(path, 1200);
    ServerProcess server({"-d", path, "-m", "2"});
    Client client(server.port());
    const std::string value(1000, 'w');
    std::string reply;
    int written = 0;
    for (; written < 1200; ++written) {
        client.line.request("PUSH " + value);
        reply = client.line.request("SET t2 k" + std::to_string(written));
        if (reply != "OK\n") {
            break;
        }
    }
    EXPECT_EQ(reply, "FAILED \"out of memory\"\n");
    EXPECT_LT(written, 1000);
    EXPECT_EQ(client.cell("t1", "k1199"), data(std::string(1000, 'v')));  // reads go on
}

// Sets the soft limit on the size of the files the process writes.
void limit_file_size(pid_t pid, rlim_t bytes) {
    const rlimit limit{bytes, RLIM_INFINITY};
    ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
}

// The failures of the store's file that the log tells of: one line each, or
// "N more failures" for those held back.
int logged_failures(const std::string &log, const std::string &path) {
    const std::string line = "table_server: table store " + path + ": a group of 1 batch failed: ";
    const std::string held = "table_server: ";
    int failures = 0;
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) {
        if (text.rfind(line, 0) == 0) {
            ++failures;
        } else if (text.find(" more failure") != std::string::npos) {
            failures += std::stoi(text.substr(held.size()));
        }
    }
    return failures;
}

// A file the server may not grow (as on a full disk) fails every write with
// FAILED and a line in the log, reads go on, and once the file may grow
// again so do the writes; nothing refused is in the file.
TEST(StoredServer, AFileThatCannotGrowFailsTheWritesUntilItCan) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    const std::string refusal = "FAILED \"the table store cannot be written: disk I/O error\"\n";
    {
        ServerProcess server({"-d", path});
        Client client(server.port());
        client.all_ok({"PUSH 1", "SET t1 k1"});
        limit_file_size(server.process().pid(), 1024);
        client.all_ok({"PUSH 2"});
        EXPECT_EQ(client.line.request("SET t1 k1"), refusal);
        EXPECT_EQ(client.line.request("CREATE t2"), refusal);
        client.all_ok({"BEGIN", "SET t1 k1", "PUSH 3", "SET t3 k1"});
        EXPECT_EQ(client.line.request("COMMIT"),
                  "FAILED \"the table store cannot be written: disk I/O error; transaction "
                  "rolled back\"\n");
        EXPECT_EQ(client.cell("t1", "k1"), data("1"));
        EXPECT_EQ(client.cell("t3", "k1"), no_table("t3"));

        limit_file_size(server.process().pid(), RLIM_INFINITY);
        client.all_ok({"PUSH 4", "SET t1 k1", "CREATE t2"});
        EXPECT_EQ(client.cell("t1", "k1"), data("4"));
        const ProcessResult result = server.stop();
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
        // Three failed groups: the first one's line, and the others on it
        // or counted, at most one line a second.
        EXPECT_EQ(logged_failures(tablekit_test::without_log_times(result.err), path), 3)
            << result.err;
    }
    ServerProcess server({"-d", path});
    Client client(server.port());
    EXPECT_EQ(client.cell("t1", "k1"), data("4"));
    EXPECT_EQ(client.cell("t2", "k1"), "FAILED \"Key k1 does not exist\"\n");
    EXPECT_EQ(client.cell("t3", "k1"), no_table("t3"));
}

// Sets environment variables for the programs the test starts from now on,
// and puts them back as they were when it goes.
class ChildEnvironment {
  public:
    void set(const std::string &name, const std::string &value) {
        const char *old = std::getenv(name.c_str());
        m_saved.push_back({name, old != nullptr, old != nullptr ? old : ""});
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ChildEnvironment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->was_set) {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->name.c_str());
            }
        }
    }

  private:
    struct Saved {
        std::string name;
        bool was_set;
        std::string value;
    };
    std::vector<Saved> m_saved;
};

// A server whose syncs fail while the file trigger exists.
ServerProcess server_with_failing_syncs(const std::string &path, const std::string &trigger) {
    ChildEnvironment environment;
    environment.set("LD_PRELOAD", FAILING_SYNC_PRELOAD);
    environment.set("TABLEKIT_FAIL_SYNCS", trigger);
    // The preloaded library comes before a sanitizer's runtime.
    const char *asan = std::getenv("ASAN_OPTIONS");
    environment.set("ASAN_OPTIONS",
                    std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    return ServerProcess({"-d", path});
}

// A change whose sync fails gets no answer, since the file may still hold
// it; the server then refuses every change, stops with status 1 and a line
// that says why, and after a restart no change it answered FAILED is there.
TEST(StoredServer, AFailedSyncLeavesTheChangeUnansweredAndStopsTheServer) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    const std::string trigger = dir.file("fail syncs");
    bool refused_later = false;
    {
        ServerProcess server = server_with_failing_syncs(path, trigger);
        Client client(server.port());
        Client later(server.port());
        client.all_ok({"PUSH 1", "SET t1 k1", "PUSH 2"});
        tablekit_test::write_file(trigger, "");
        client.line.send("SET t1 k1\n");
        EXPECT_TRUE(client.line.closed_by_peer(30s));
        // Refused while the server is still up, or not answered at all.
        try {
            later.all_ok({"PUSH 3"});
            const std::string reply = later.line.request("SET t1 k9");
            EXPECT_EQ(reply,
                      "FAILED \"the table store cannot be written: its file failed and the "
                      "server must restart\"\n");
            refused_later = true;
        } catch (const std::runtime_error &) {
        }
        const ProcessResult stopped = server.process().wait();
        server.stop();
        EXPECT_TRUE(stopped.exited);
        EXPECT_EQ(stopped.exit_status, 1);
        const std::string failure = "table_server: table store " + path +
                                    ": a group of 1 batch may or may not be in the file: disk "
                                    "I/O error (SQLite code 1034); no more changes are taken\n";
        const std::string stopping = "table_server: stopping: after a failure of table store " +
                                     path +
                                     " what its file holds is unknown; a restart reads "
                                     "it afresh\n";
        EXPECT_NE(stopped.err.find(failure), std::string::npos) << stopped.err;
        // The last line, with no "stopped" after it.
        EXPECT_TRUE(stopped.err.size() >= stopping.size() &&
                    stopped.err.compare(stopped.err.size() - stopping.size(), std::string::npos,
                                        stopping) == 0)
            << stopped.err;
    }
    std::printf("the later write was %s\n", refused_later ? "refused" : "not answered");
    std::remove(trigger.c_str());
    ServerProcess server({"-d", path});
    Client client(server.port());
    const std::string kept = client.cell("t1", "k1");
    EXPECT_TRUE(kept == data("1") || kept == data("2")) << kept;
    EXPECT_EQ(client.cell("t1", "k9"), "FAILED \"Key k9 does not exist\"\n");
}

// A store deleted under the server takes no more changes, reads go on, and
// a second server is refused on the path, where it makes nothing.
TEST(StoredServer, AFileDeletedInUseRefusesWritesAndASecondServer) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    ServerProcess first({"-d", path});
    Client client(first.port());
    client.all_ok({"PUSH 1", "SET t1 k1", "PUSH 2"});
    std::remove(path.c_str());
    EXPECT_EQ(client.line.request("SET t1 k1"),
              "FAILED \"the table store cannot be written: its file was deleted or replaced\"\n");
    EXPECT_EQ(client.cell("t1", "k1"), data("1"));
    const ProcessResult second = run_server({"-d", path});
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(tablekit_test::without_log_times(second.err),
              "table_server: table store " + path + " is in use by another server\n");
    EXPECT_EQ(file_bytes(path), "");
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    const ProcessResult stopped = first.stop();
    EXPECT_EQ(stopped.exit_status, 0);
    EXPECT_TRUE(tablekit_test::is_clean_log(stopped.err)) << stopped.err;
    EXPECT_NE(stopped.err.find("table_server: table store " + path +
                               ": its file was deleted or replaced while in use; no more "
                               "changes are taken\n"),
              std::string::npos)
        << stopped.err;
}

// A client that resets its connection right after a COMMIT or a SET, before
// or after the server read it, leaves the server up, the change wholly in or
// wholly out, in memory as in the file, and its tables free.
TEST(StoredServer, AClientResetRightAfterItsChangeLeavesItWholeOrOut) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    const std::vector<std::string> changes{
        "BEGIN\nPUSH {v}\nSET ta k1\nPUSH {v}\nSET tb k1\nCOMMIT\n",
        "PUSH {v}\nSET tc k1\n",
    };
    std::vector<std::string> seen;
    int landed = 0;
    {
        ServerProcess server({"-d", path});
        for (int i = 0; i < 20; ++i) {
            std::string requests = "LOGIN u1\n" + changes[static_cast<std::size_t>(i) % 2];
            for (std::size_t at; (at = requests.find("{v}")) != std::string::npos;) {
                requests.replace(at, 3, "v" + std::to_string(i));
            }
            // Half the rounds reset once the server has read the whole change,
            // which it then makes; the others at once, mostly before it read.
            const bool read_first = i % 4 >= 2;
            {
                LineClient resetting(server.port());
                resetting.send(requests);
                if (read_first) {
                    ASSERT_TRUE(resetting.wait_until_peer_read());
                }
                resetting.reset_on_close();
            }
            Client client(server.port());
            client.all_ok({"BEGIN"});  // the tables are free: no wait
            const std::vector<std::string> cells{client.cell("ta", "k1"), client.cell("tb", "k1"),
                                                 client.cell("tc", "k1")};
            client.all_ok({"COMMIT"});
            // Both of the transaction's tables hold its value, or neither exists.
            EXPECT_EQ(cells[0] == no_table("ta") ? no_table("tb") : cells[0], cells[1])
                << "round " << i;
            const bool made = cells[i % 2 == 0 ? 0 : 2] == data("v" + std::to_string(i));
            EXPECT_TRUE(made || !read_first) << "round " << i;
            landed += made;
            seen = cells;
        }
        std::printf("%d of 20 changes landed before the reset\n", landed);
        tablekit_test::expect_clean_stop(server, server.port());
    }
    ServerProcess server({"-d", path});
    Client client(server.port());
    EXPECT_EQ((std::vector<std::string>{client.cell("ta", "k1"), client.cell("tb", "k1"),
                                        client.cell("tc", "k1")}),
              seen);
}

// A pipeline: the requests a case sends one at a time first, then those it
// sends in one write.
struct PipelineCase {
    std::string name;
    std::vector<std::string> setup;
    std::vector<std::string> pipeline;
};

// What a logged-in client gets for the case's pipeline, sent in one write or
// one request at a time, each line up to the connection's end ("closed").
std::vector<std::string> pipeline_replies(const std::string &port, const PipelineCase &sample,
                                          bool at_once) {
    Client client(port);
    for (const std::string &request : sample.setup) {
        client.line.request(request);
    }
    std::vector<std::string> replies;
    try {
        if (at_once) {
            std::string bytes;
            for (const std::string &request : sample.pipeline) {
                bytes += request + "\n";
            }
            client.line.send(bytes);
            for (std::size_t i = 0; i < sample.pipeline.size(); ++i) {
                replies.push_back(client.line.read_line());
            }
        } else {
            for (const std::string &request : sample.pipeline) {
                replies.push_back(client.line.request(request));
            }
        }
    } catch (const std::runtime_error &) {
        replies.push_back("closed");
    }
    return replies;
}

// The deepest stack as the setup of a case leaves it: short of the bound by
// one value.
std::vector<std::string> pushes_to_one_short_of_full() {
    std::vector<std::string> pushes{"CREATE t1"};
    for (int i = 0; i < 255; ++i) {
        pushes.push_back("PUSH p" + std::to_string(i));
    }
    return pushes;
}

const std::vector<PipelineCase> &pipeline_cases() {
    static const std::vector<PipelineCase> cases{
        {"SetsOfOneKeyThenItsValue",
         {"CREATE t1"},
         {"PUSH 1", "SET t1 k0", "PUSH 2", "SET t1 k0", "PUSH 3", "SET t1 k0", "GET t1 k0", "TOP"}},
        {"SetsOfManyKeysThenTheirValues",
         {"CREATE t1"},
         {"PUSH a", "SET t1 k1", "PUSH b", "SET t1 k2", "PUSH c", "SET t1 k3", "GET t1 k1",
          "GET t1 k2", "GET t1 k3", "TOP", "POP", "TOP", "POP", "TOP"}},
        {"ASetOfAValuePushedBeforeTheLastSet",
         {"CREATE t1"},
         {"PUSH x", "PUSH y", "SET t1 k1", "SET t1 k2", "TOP", "GET t1 k2", "TOP", "GET t1 k1",
          "TOP"}},
        {"ASetOnTheStackThatTheSetsBeforeEmptied",
         {"CREATE t1"},
         {"PUSH 1", "SET t1 k0", "SET t1 k0", "TOP", "POP", "GET t1 k0", "TOP"}},
        {"StackWorkBehindASet",
         {"CREATE t1", "PUSH 40"},
         {"PUSH 5", "PUSH 6", "SET t1 k1", "PUSH 7", "TOP", "POP", "TOP", "ADD", "TOP", "PUSH 8",
          "SET t1 k2", "TOP", "POP", "TOP"}},
        {"ASetThatMakesItsTableBehindOthers",
         {"CREATE t1"},
         {"PUSH 1", "SET t1 k0", "PUSH 2", "SET t2 k0", "PUSH 3", "SET t2 k0", "GET t2 k0", "TOP",
          "GET t1 k0", "TOP"}},
        {"ATransactionBehindSets",
         {"CREATE t1"},
         {"PUSH 1", "SET t1 k0", "BEGIN", "PUSH 2", "SET t1 k0", "GET t1 k0", "TOP", "COMMIT",
          "GET t1 k0", "TOP"}},
        {"RefusalsBehindASet",
         {"CREATE t1"},
         {"PUSH 1", "SET t1 k0", "GET t1 nokey", "SET nosuch k0", "POP", "TOP", "SET t1 k0",
          "LOGIN u1", "CREATE t1", "COMMIT", "OK", "GET t1 k0", "TOP"}},
        {"ABadLineBehindSetsEndsTheConnectionAfterTheirAnswers",
         {"CREATE t1"},
         {"PUSH 1", "SET t1 k1", "PUSH 2", "SET t1 k2", "PUSH", "PUSH 3"}},
        {"ByeBehindSets",
         {"CREATE t1"},
         {"PUSH 1", "SET t1 k1", "PUSH 2", "SET t1 k2", "BYE", "TOP"}},
        {"TheStackBoundBehindASet",
         pushes_to_one_short_of_full(),
         {"SET t1 k0", "PUSH a", "PUSH b", "PUSH c", "TOP", "POP", "SET t1 k0", "GET t1 k0",
          "TOP"}},
    };
    return cases;
}

class PipelinedWrites : public testing::TestWithParam<std::tuple<PipelineCase, std::string>> {};

// A pipeline that holds SETs gets, byte for byte, the replies that the same
// requests get one at a time, and leaves the same cells.
TEST_P(PipelinedWrites, AnswerAsOneAtATime) {
    const PipelineCase &sample = std::get<0>(GetParam());
    TempDir dir;
    std::vector<std::string> replies[2];
    std::vector<std::string> cells[2];
    for (int at_once = 0; at_once < 2; ++at_once) {
        ServerProcess server(
            {"-d", dir.file(std::to_string(at_once) + ".db"), "-s", std::get<1>(GetParam())});
        replies[at_once] = pipeline_replies(server.port(), sample, at_once == 1);
        Client reader(server.port());
        for (const char *key : {"k0", "k1", "k2", "k3"}) {
            cells[at_once].push_back(reader.cell("t1", key));
            cells[at_once].push_back(reader.cell("t2", key));
        }
        tablekit_test::expect_clean_stop(server, server.port());
    }
    EXPECT_EQ(replies[1], replies[0]);
    EXPECT_EQ(cells[1], cells[0]);
}

struct PipelineCaseName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo &info) const {
        return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
    }
};

INSTANTIATE_TEST_SUITE_P(Orders, PipelinedWrites,
                         testing::Combine(testing::ValuesIn(pipeline_cases()),
                                          testing::ValuesIn(SYNC_MODES)),
                         PipelineCaseName());

// SETs in one pipeline whose group the file refuses are each answered FAILED
// and change nothing, and every value comes back to its place on the stack,
// under the values pushed after it.
TEST(StoredServer, RefusedSetsInAPipelinePutTheirValuesBackInPlace) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    const std::string refusal = "FAILED \"the table store cannot be written: disk I/O error\"\n";
    ServerProcess server({"-d", path});
    Client client(server.port());
    client.all_ok({"PUSH old1", "SET t1 k1", "PUSH old2", "SET t1 k2", "PUSH bottom"});
    limit_file_size(server.process().pid(), 1024);
    client.line.send(
        "PUSH v1\nSET t1 k1\nPUSH v2\nPUSH v3\nSET t1 k2\nSET t1 k2\nTOP\nPOP\nTOP\nPOP\n"
        "TOP\nPOP\nTOP\n");
    std::vector<std::string> replies;
    for (int i = 0; i < 13; ++i) {
        replies.push_back(client.line.read_line(30s));
    }
    EXPECT_EQ(replies, (std::vector<std::string>{"OK\n", refusal, "OK\n", "OK\n", refusal, refusal,
                                                 data("v3"), "OK\n", data("v2"), "OK\n", data("v1"),
                                                 "OK\n", data("bottom")}));
    limit_file_size(server.process().pid(), RLIM_INFINITY);
    EXPECT_EQ(client.cell("t1", "k1"), data("old1"));
    EXPECT_EQ(client.cell("t1", "k2"), data("old2"));
    client.all_ok({"PUSH new", "SET t1 k2"});
    EXPECT_EQ(client.cell("t1", "k2"), data("new"));
    EXPECT_EQ(server.stop().exit_status, 0);
}

// A pipeline of SETs whose sync fails gets no reply from the first of them
// on, though the PUSH before it is answered; the server stops with status 1.
TEST(StoredServer, AFailedSyncInAPipelineAnswersNothingAfterIt) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    const std::string trigger = dir.file("fail syncs");
    ServerProcess server = server_with_failing_syncs(path, trigger);
    Client client(server.port());
    client.all_ok({"PUSH 1", "SET t1 k0"});
    tablekit_test::write_file(trigger, "");
    std::string pipeline;
    for (int i = 1; i <= 20; ++i) {
        pipeline += "PUSH v" + std::to_string(i) + "\nSET t1 k0" + std::to_string(i) + "\n";
    }
    client.line.send(pipeline + "TOP\n");
    EXPECT_EQ(client.line.read_line(30s), "OK\n");
    EXPECT_TRUE(client.line.closed_by_peer(30s));
    const ProcessResult stopped = server.process().wait();
    server.stop();
    EXPECT_TRUE(stopped.exited);
    EXPECT_EQ(stopped.exit_status, 1);
}

// Pairs of PUSH and SET of value vI into tN kI, for I from 0 up to sets.
std::string set_pipeline(const std::string &table, int sets) {
    std::string pipeline;
    for (int i = 0; i < sets; ++i) {
        pipeline +=
            "PUSH v" + std::to_string(i) + "\nSET " + table + " k" + std::to_string(i) + "\n";
    }
    return pipeline;
}

// Reads reply lines of client into lines until there are count of them, the
// connection ends or none comes within a few seconds.
void read_replies(LineClient &client, std::vector<std::string> &lines, std::size_t count) {
    try {
        while (lines.size() < count) {
            lines.push_back(client.read_line(5s));
        }
    } catch (const std::runtime_error &) {
    }
}

// The SETs of a set_pipeline that its replies answered OK; fails the test
// at any other reply.
int sets_answered_ok(const std::vector<std::string> &lines) {
    int sets = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "OK\n") << "reply " << i;
        sets += i % 2 == 1;
    }
    return sets;
}

// Every SET of a set_pipeline into table up to sets is in the store at path.
void expect_sets_kept(const std::string &path, const std::string &table, int sets) {
    ServerProcess server({"-d", path});
    Client client(server.port());
    for (int i = 0; i < sets; ++i) {
        ASSERT_EQ(client.cell(table, "k" + std::to_string(i)), data("v" + std::to_string(i)))
            << table << " k" << i;
    }
}

// A client that resets, or a server that stops, while a pipeline of SETs is
// in flight: the server goes on or stops cleanly, and every SET answered OK
// is kept.
TEST(StoredServer, AResetOrAStopMidPipelineKeepsEverySetAnsweredOk) {
    constexpr int SETS = 3000;
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "stop");
        TempDir dir;
        const std::string path = dir.file("tables.db");
        std::vector<std::string> lines;
        {
            ServerProcess server({"-d", path});
            LineClient client(server.port());
            client.send("LOGIN u1\nCREATE t0\n" + set_pipeline("t0", SETS));
            read_replies(client, lines, 402);
            ASSERT_EQ(lines.size(), 402u);
            lines.erase(lines.begin(), lines.begin() + 2);
            if (reset) {
                client.reset_on_close();
            } else {
                const ProcessResult stopped = server.stop();
                EXPECT_EQ(stopped.exit_status, 0);
                EXPECT_TRUE(tablekit_test::is_clean_log(stopped.err)) << stopped.err;
                read_replies(client, lines, 2 * SETS);
            }
        }
        const int answered = sets_answered_ok(lines);
        std::printf("%d of %d SETs answered before the %s\n", answered, SETS,
                    reset ? "reset" : "stop's end");
        expect_sets_kept(path, "t0", answered);
    }
}

// kill -9 while pipelines of SETs are in flight: after a restart, every SET
// that was answered OK is in the file.
TEST(StoredServer, AKillMidPipelineKeepsEverySetAnsweredOk) {
    constexpr int SETS = 3000;
    TempDir dir;
    const std::string path = dir.file("tables.db");
    std::vector<int> answered;  // per client
    {
        ServerProcess server({"-d", path, "-s", "always"});
        std::vector<std::unique_ptr<Client>> clients;
        for (int c = 0; c < 2; ++c) {
            clients.push_back(std::make_unique<Client>(server.port()));
            clients.back()->all_ok({"CREATE t" + std::to_string(c)});
            clients.back()->line.send(set_pipeline("t" + std::to_string(c), SETS));
        }
        // The clients read on while the server is killed, once each has a
        // few hundred SETs answered, so that it dies with SETs in flight.
        std::vector<std::vector<std::string>> lines(clients.size());
        std::array<std::atomic<std::size_t>, 2> read{};
        std::vector<std::thread> readers;
        for (std::size_t c = 0; c < clients.size(); ++c) {
            readers.emplace_back([&, c] {
                try {
                    while (lines[c].size() < 2 * SETS) {
                        lines[c].push_back(clients[c]->line.read_line(30s));
                        ++read[c];
                    }
                } catch (const std::runtime_error &) {
                }
            });
        }
        EXPECT_TRUE(
            tablekit_test::wait_until([&] { return read[0] >= 400 && read[1] >= 400; }, 30s));
        kill_hard(server);
        for (std::thread &reader : readers) {
            reader.join();
        }
        for (std::size_t c = 0; c < clients.size(); ++c) {
            EXPECT_GE(lines[c].size(), 400u) << "client " << c;
            answered.push_back(sets_answered_ok(lines[c]));
        }
    }
    std::printf("%d and %d of %d SETs answered before the kill\n", answered[0], answered[1], SETS);
    for (std::size_t c = 0; c < answered.size(); ++c) {
        expect_sets_kept(path, "t" + std::to_string(c), answered[c]);
    }
}

}  // namespace
