// table_server --dump, as a process, on both stores: a dump loaded into a
// fresh server rebuilds every cell byte for byte; a dump taken while a
// server writes sees one moment of the store and holds the server up in
// nothing; and what cannot be dumped (another version, stored text that no
// request can carry, a bad -d, an output that cannot be written) is refused
// in one line with nothing written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "postgres_server.h"
#include "process_runner.h"
#include "server_fixture.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::LineClient;
using tablekit_test::ProcessResult;
using tablekit_test::ServerProcess;

// Requests sent before their replies are read: far fewer replies than a
// connection may leave unread.
constexpr std::size_t LINES_PER_ROUND = 200;

// The client a user would load a dump with (Debian's netcat-openbsd).
constexpr const char *NC = "/usr/bin/nc";

ProcessResult run_dump(const std::vector<std::string> &arguments,
                       const tablekit_test::ProcessOptions &options = {}) {
    std::vector<std::string> argv{tablekit_test::program_path("table_server")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return tablekit_test::run_process(argv, options);
}

ProcessResult dump_of(const std::string &store) { return run_dump({"--dump", "-d", store}); }

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// Sends the dump's lines as a line client would, and returns the replies
// that are not OK.
std::vector<std::string> load(const ServerProcess &server, const std::string &dump) {
    LineClient client(server.port());
    const std::vector<std::string> lines = lines_of(dump);
    std::vector<std::string> refused;
    for (std::size_t first = 0; first < lines.size(); first += LINES_PER_ROUND) {
        const std::size_t end = std::min(lines.size(), first + LINES_PER_ROUND);
        std::string round;
        for (std::size_t i = first; i < end; ++i) {
            round += lines[i];
        }
        client.send(round);
        for (std::size_t i = first; i < end; ++i) {
            const std::string reply = client.read_line();
            if (reply != "OK\n") {
                refused.push_back(lines[i] + " -> " + reply);
            }
        }
    }
    return refused;
}

// Loads the dump through nc, as a user would: `nc -N HOST PORT < DUMP`.
// Returns nc's output, one reply per line of the dump.
ProcessResult load_with_nc(const ServerProcess &server, const std::string &dump,
                           const tablekit_test::TempDir &dir) {
    const std::string file = dir.file("dump.txt");
    {
        std::ofstream out(file, std::ios::binary);
        out << dump;
    }
    return tablekit_test::run_process(
        {"/bin/sh", "-c", "exec nc -N 127.0.0.1 " + server.port() + " < \"$0\"", file});
}

// The value of a cell, as DATA or the refusal.
std::string cell(LineClient &client, const std::string &table, const std::string &key) {
    const std::string got = client.request("GET " + table + " " + key);
    return got == "OK\n" ? client.request("TOP") : got;
}

// Commits transactions that each write their number n into two tables,
// ta kk and tb kk, until stop; counts them in committed and keeps each reply
// that is not OK.
void write_pairs(const ServerProcess &server, const std::atomic<bool> &stop,
                 std::atomic<long> &committed, std::vector<std::string> &faults) {
    LineClient client(server.port());
    client.request("LOGIN u1");
    for (long n = 1; !stop.load(); ++n) {
        const std::string value = std::to_string(n);
        const std::vector<std::string> requests = {"BEGIN",         "PUSH " + value, "SET ta kk",
                                                   "PUSH " + value, "SET tb kk",     "COMMIT"};
        for (const std::string &request : requests) {
            const std::string reply = client.request(request);
            if (reply != "OK\n") faults.push_back(request + " -> " + reply);
        }
        committed.store(n);
    }
}

enum class Kind { file, postgresql };

std::string kind_name(const testing::TestParamInfo<Kind> &info) {
    return info.param == Kind::file ? "SqliteFile" : "PostgreSql";
}

// Each test on a store of either kind; PostgreSQL is started only for its own.
class StoreDumpTest : public tablekit_test::PostgresTest, public testing::WithParamInterface<Kind> {
  protected:
    void SetUp() override {
        if (GetParam() == Kind::postgresql) PostgresTest::SetUp();
    }

    // The -d argument of a new, empty store.
    std::string new_store() {
        if (GetParam() == Kind::postgresql) return postgres().create_database();
        return m_dir.file("tables" + std::to_string(++m_files) + ".db");
    }
    // How the dump and the server's refusals name the store.
    static std::string name_of(const std::string &store) {
        const std::string scheme = "postgresql://";
        return store.rfind(scheme, 0) == 0 ? store.substr(scheme.size()) : store;
    }
    // Runs the statement for the store's kind on the store, behind every server's back.
    void edit(const std::string &store, const std::string &file_sql, const std::string &pg_sql) {
        if (GetParam() == Kind::postgresql) {
            tablekit_test::query_value(store, pg_sql);
            return;
        }
        const ProcessResult edited =
            tablekit_test::run_process({"/usr/bin/sqlite3", store, file_sql});
        ASSERT_TRUE(edited.exited && edited.exit_status == 0) << edited.err;
    }

    tablekit_test::TempDir m_dir;
    int m_files = 0;
};

TEST_P(StoreDumpTest, ADumpLoadedIntoAFreshServerRebuildsEveryCellByteForByte) {
    // Values of every kind the protocol carries, a table with none, a cell
    // written twice, and more cells than one read of the store brings.
    struct Cell {
        std::string table;
        std::string key;
        std::string value;
    };
    const std::vector<Cell> cells = {
        {"t1", "plain", "v1"},
        {"t1", "negative", "-12"},
        {"t1", "high_bytes", "x\xff\x80y\xc3\xa9"},
        {"t1", "quote_inside", "a\"b\""},
        {"t1", "control_bytes", "\x01\x7f\x1b"},
        {"t1", "longest", std::string(1018, 'v')},
        {"t1", "rewritten", "second"},
        {"t2", "k1", "other"},
    };
    constexpr int MANY = 2500;
    const std::string source = new_store();
    auto server = std::make_unique<ServerProcess>(std::vector<std::string>{"-d", source});
    {
        LineClient client(server->port());
        ASSERT_EQ(client.request("LOGIN u1"), "OK\n");
        ASSERT_EQ(client.request("CREATE empty_table"), "OK\n");
        ASSERT_EQ(client.request("PUSH first"), "OK\n");
        ASSERT_EQ(client.request("SET t1 rewritten"), "OK\n");
        for (const Cell &c : cells) {
            ASSERT_EQ(client.request("PUSH " + c.value), "OK\n") << c.key;
            ASSERT_EQ(client.request("SET " + c.table + " " + c.key), "OK\n") << c.key;
        }
        std::string many = "LOGIN u1\n";
        for (int i = 0; i < MANY; ++i) {
            many += "PUSH value" + std::to_string(i) + "\nSET many k" + std::to_string(i) + "\n";
        }
        ASSERT_EQ(load(*server, many), std::vector<std::string>{});
    }

    // Taken while the server runs on the store.
    const ProcessResult dumped = dump_of(source);
    ASSERT_TRUE(dumped.exited && dumped.exit_status == 0) << dumped.err;
    EXPECT_EQ(dumped.err, "table_server: dumped 4 tables and " +
                              std::to_string(cells.size() + MANY) + " cells of table store " +
                              name_of(source) + "\n");
    const std::vector<std::string> lines = lines_of(dumped.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "LOGIN dump\n");
    EXPECT_EQ(lines.back(), "BYE\n");

    const std::string copy = new_store();
    ServerProcess fresh({"-d", copy});
    if (access(NC, X_OK) == 0) {
        const ProcessResult loaded = load_with_nc(fresh, dumped.out, m_dir);
        ASSERT_TRUE(loaded.exited && loaded.exit_status == 0) << loaded.err;
        std::string all_ok;
        for (std::size_t i = 0; i < lines.size(); ++i) all_ok += "OK\n";
        EXPECT_TRUE(loaded.out == all_ok) << "a line of the dump was refused";
        EXPECT_EQ(loaded.err, "");
    } else {
        if (std::getenv("CI") != nullptr) FAIL() << NC << " is missing, and CI needs it";
        EXPECT_EQ(load(fresh, dumped.out), std::vector<std::string>{});
    }
    LineClient client(fresh.port());
    ASSERT_EQ(client.request("LOGIN u1"), "OK\n");
    for (const Cell &c : cells) {
        EXPECT_EQ(cell(client, c.table, c.key), "DATA " + c.value + "\n") << c.key;
    }
    EXPECT_EQ(cell(client, "many", "k" + std::to_string(MANY - 1)),
              "DATA value" + std::to_string(MANY - 1) + "\n");
    EXPECT_EQ(client.request("CREATE empty_table"), "FAILED \"table exists\"\n");
    EXPECT_EQ(cell(client, "empty_table", "k1"), "FAILED \"Key k1 does not exist\"\n");

    // The copy holds what the source does, and nothing else.
    server.reset();
    const ProcessResult again = dump_of(copy);
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_TRUE(again.out == dumped.out) << "the dump of the copy differs";
}

TEST_P(StoreDumpTest, ADumpWhileTheServerCommitsSeesOneMomentAndHoldsNothingUp) {
    // Each transaction writes its number into two tables; a dump that read
    // them at two moments would show two numbers. The filler makes reading
    // the first table take a while.
    const std::string store = new_store();
    ServerProcess server({"-d", store});
    {
        std::string filler = "LOGIN u1\n";
        for (int i = 0; i < 5000; ++i) {
            filler += "PUSH v\nSET ta f" + std::to_string(i) + "\n";
        }
        ASSERT_EQ(load(server, filler), std::vector<std::string>{});
    }
    std::atomic<bool> stop{false};
    std::atomic<long> committed{0};
    std::vector<std::string> writer_faults;
    std::thread writer([&] {
        try {
            write_pairs(server, stop, committed, writer_faults);
        } catch (const std::exception &e) {
            writer_faults.push_back(e.what());
        }
    });
    if (!tablekit_test::wait_until([&] { return committed.load() > 0; }, 30s)) {
        stop = true;
        writer.join();
        FAIL() << "the writer committed nothing: " << testing::PrintToString(writer_faults);
    }
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("dump " + std::to_string(round));
        const long before = committed.load();
        const ProcessResult dumped = dump_of(store);
        EXPECT_TRUE(dumped.exited && dumped.exit_status == 0) << dumped.err;
        std::string in_ta = "PUSH 0\n", in_tb = "PUSH 0\n";
        const std::vector<std::string> lines = lines_of(dumped.out);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (lines[i] == "SET ta kk\n") in_ta = lines[i - 1];
            if (lines[i] == "SET tb kk\n") in_tb = lines[i - 1];
        }
        EXPECT_EQ(in_ta, in_tb);
        EXPECT_GE(std::stol(in_ta.substr(5)), before);
    }
    // The writer went on throughout, and goes on after.
    const long after_dumps = committed.load();
    tablekit_test::wait_until([&] { return committed.load() >= after_dumps + 2; }, 30s);
    stop = true;
    writer.join();
    EXPECT_EQ(writer_faults, std::vector<std::string>{});
    EXPECT_GE(committed.load(), after_dumps + 2);
}

TEST_P(StoreDumpTest, AStoreOfAnotherVersionIsRefused) {
    const std::string store = new_store();
    { ServerProcess made({"-d", store}); }
    edit(store, "PRAGMA user_version = 99", "UPDATE tablekit.schema_version SET version = 99");
    const ProcessResult result = dump_of(store);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, GetParam() == Kind::file
                              ? "table_server: table store " + store +
                                    " has version 99, this program reads version 1\n"
                              : "table_server: the tables at " + name_of(store) +
                                    " have schema version 99, this program reads version 2\n");
}

TEST_P(StoreDumpTest, StoredTextThatNoRequestCanCarryIsRefusedWithItsPlaceAndNothingWritten) {
    struct Case {
        const char *name;
        std::string file_sql;
        std::string pg_sql;
        std::string complaint;
    };
    const std::string bad_value = "the value at key \"k2\" in table \"t1\" cannot be sent";
    const Case cases[] = {
        {"value with a space", "UPDATE cells SET value = 'v 1' WHERE key = 'k2'",
         "UPDATE tablekit.cells SET value = " + tablekit_test::bytea_literal("v 1") +
             " WHERE key = " + tablekit_test::bytea_literal("k2"),
         bad_value},
        {"empty value", "UPDATE cells SET value = '' WHERE key = 'k2'",
         "UPDATE tablekit.cells SET value = ''::bytea WHERE key = " +
             tablekit_test::bytea_literal("k2"),
         bad_value},
        {"key with a newline", "UPDATE cells SET key = 'k2' || char(10) || 'x' WHERE key = 'k2'",
         "UPDATE tablekit.cells SET key = " + tablekit_test::bytea_literal("k2\nx") +
             " WHERE key = " + tablekit_test::bytea_literal("k2"),
         "invalid key \"k2\\x0ax\" in table \"t1\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string store = new_store();
        {
            ServerProcess made({"-d", store});
            ASSERT_EQ(load(made, "LOGIN u1\nPUSH v1\nSET t1 k1\nPUSH v2\nSET t1 k2\n"),
                      std::vector<std::string>{});
        }
        ASSERT_NO_FATAL_FAILURE(edit(store, c.file_sql, c.pg_sql));
        const ProcessResult result = dump_of(store);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "table_server: table store " + name_of(store) +
                                  " is corrupt: " + c.complaint + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreDumpTest, testing::Values(Kind::file, Kind::postgresql),
                         kind_name);

TEST(StoreDump, ABadStoreIsRefusedInOneLine) {
    tablekit_test::TempDir dir;
    const std::string text_file = dir.file("notes.txt");
    tablekit_test::write_file(text_file, std::string(200, 'x'));
    const std::string other_app = dir.file("other.db");
    const ProcessResult made =
        tablekit_test::run_process({"/usr/bin/sqlite3", other_app, "CREATE TABLE x (y)"});
    ASSERT_TRUE(made.exited && made.exit_status == 0) << made.err;
    const std::string missing = dir.file("missing.db");
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {"no such file",
         {"--dump", "-d", missing},
         "table_server: cannot open table store " + missing + ": No such file or directory\n"},
        {"a directory",
         {"--dump", "-d", dir.file("")},
         "table_server: cannot open table store " + dir.file("") + ": Is a directory\n"},
        {"not an SQLite database",
         {"--dump", "-d", text_file},
         "table_server: " + text_file + " is not a table store: not an SQLite database\n"},
        {"an SQLite database of another program",
         {"--dump", "-d", other_app},
         "table_server: " + other_app +
             " is not a table store: an SQLite database of another application\n"},
        {"not a PostgreSQL URI",
         {"--dump", "-d", "postgresql://["},
         "table_server: not a PostgreSQL connection URI\n"},
        {"no PostgreSQL there",
         {"--dump", "-d", "postgresql://alice:sekrit@127.0.0.1:1/shop"},
         "table_server: cannot connect to PostgreSQL at alice@127.0.0.1:1/shop: connection to "
         "server at \"127.0.0.1\", port 1 failed: Connection refused\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = run_dump(c.arguments);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    // Looking for a store made none.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"notes.txt", "other.db"}));
}

TEST(StoreDump, AnOutputThatCannotBeWrittenIsAFailure) {
    tablekit_test::TempDir dir;
    const std::string store = dir.file("tables.db");
    {
        ServerProcess made({"-d", store});
        ASSERT_EQ(load(made, "LOGIN u1\nPUSH v1\nSET t1 k1\n"), std::vector<std::string>{});
    }
    tablekit_test::ProcessOptions options;
    options.stdout_path = "/dev/full";
    const ProcessResult result = run_dump({"--dump", "-d", store}, options);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "table_server: cannot write the dump: No space left on device\n");
}

}  // namespace
