// table_server -d FILE as a process: the protocol over a file store, what a
// restart and a kill -9 keep, the file's faults, and the start's refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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

namespace {

using namespace std::chrono_literals;
using tablekit_test::Dialogue;
using tablekit_test::file_bytes;
using tablekit_test::LineClient;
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

// Ends the server as a crash would, with nothing written or synced after.
ProcessResult kill_hard(ServerProcess &server) {
    server.process().send_signal(SIGKILL);
    return server.stop();
}

// The line the server logs on its store at start.
std::string store_line(const std::string &path, const std::string &mode,
                       const std::string &contents) {
    return "table_server: table store " + path + " (sync " + mode + "): " + contents +
           " loaded in ";
}

// Every byte a value may carry (no white space), a NUL, a quote and bytes
// past ASCII among them.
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
    int acknowledged() const { return m_acknowledged.load(); }

  private:
    void store(int i) {
        WriterLog &log = m_logs[static_cast<std::size_t>(i)];
        for (int n = 0; !m_killed; ++n) {
            const std::string value = "r" + std::to_string(m_round) + "n" + std::to_string(n);
            if (run_program("store_datum", {"plain", "s" + std::to_string(i), value}, m_port,
                            m_killed, log)) {
                log.acknowledged = data(value);
                log.unacknowledged.clear();
                ++m_acknowledged;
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
                ++m_acknowledged;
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
                ++m_acknowledged;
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
    std::atomic<int> m_acknowledged{0};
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
        std::this_thread::sleep_for(300ms);
        load.killing();
        kill_hard(server);
        load.join();
        EXPECT_GT(load.acknowledged(), 0);
        acknowledged_changes += load.acknowledged();
        for (WriterLog &log : logs) {
            EXPECT_TRUE(log.refusals.empty()) << log.refusals.front();
            log.refusals.clear();
        }
    }
    std::printf("%d changes acknowledged over %d rounds\n", acknowledged_changes, ROUNDS);
}

}  // namespace
