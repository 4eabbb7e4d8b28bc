// table_server -d FILE as a process: the protocol over a file store, what a
// restart and a kill -9 keep, the file's faults, and the start's refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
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
        EXPECT_EQ(log.compare(start, 14, "table_server: "), 0) << log;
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
        EXPECT_EQ(result.err, "table_server: " + c.error(path) + "\n");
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
    EXPECT_EQ(result.err, "table_server: cannot open table store " + path +
                              ": its directory cannot be written\n");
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
    EXPECT_EQ(second.err, "table_server: table store " + path + " is in use by another server\n");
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
        EXPECT_EQ(logged_failures(result.err, path), 3) << result.err;
    }
    ServerProcess server({"-d", path});
    Client client(server.port());
    EXPECT_EQ(client.cell("t1", "k1"), data("4"));
    EXPECT_EQ(client.cell("t2", "k1"), "FAILED \"Key k1 does not exist\"\n");
    EXPECT_EQ(client.cell("t3", "k1"), no_table("t3"));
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

}  // namespace
