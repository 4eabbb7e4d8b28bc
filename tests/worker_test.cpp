// The workers' event loop against the real table_server with a file store:
// at the stop, a change whose store's answer is held back while the stop
// begins, for a client that does not read its replies and for one that
// resets its connection; and a connection that epoll cannot watch while its
// change awaits the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "line_client.h"
#include "process_runner.h"
#include "server_fixture.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tablekit_test::LineClient;
using tablekit_test::ProcessResult;
using tablekit_test::ServerProcess;
using tablekit_test::TempDir;

// What a stopping connection may take for its last replies (STOP_GRACE).
constexpr auto GRACE = 2s;
// How long the file store waits for a write lock that another holds.
constexpr auto STORE_LOCK_WAIT = 5s;

// An open SQLite connection to a table store.
class StoreFile {
  public:
    explicit StoreFile(const std::string &path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            throw std::runtime_error("cannot open " + path);
        }
    }
    ~StoreFile() { sqlite3_close(m_db); }
    StoreFile(const StoreFile &) = delete;
    StoreFile &operator=(const StoreFile &) = delete;

    void exec(const std::string &sql) {
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(m_db));
        }
    }
    // The value of a cell, or nothing when the file has none.
    std::optional<std::string> cell(const std::string &table, const std::string &key) {
        sqlite3_stmt *query = nullptr;
        sqlite3_prepare_v2(m_db, "SELECT value FROM cells WHERE table_name = ?1 AND key = ?2", -1,
                           &query, nullptr);
        sqlite3_bind_text(query, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(query, 2, key.c_str(), -1, SQLITE_TRANSIENT);
        std::optional<std::string> value;
        if (sqlite3_step(query) == SQLITE_ROW) {
            value = reinterpret_cast<const char *>(sqlite3_column_text(query, 0));
        }
        sqlite3_finalize(query);
        return value;
    }

  private:
    sqlite3 *m_db = nullptr;
};

// Holds the store's write lock while it lives: the server's writer waits for
// it (up to its busy timeout of some seconds), so the answer to every change
// handed to the store meanwhile is held back until release().
class HeldStore {
  public:
    explicit HeldStore(const std::string &path) : m_file(path) { m_file.exec("BEGIN IMMEDIATE"); }
    void release() {
        if (m_held) {
            m_file.exec("ROLLBACK");
            m_held = false;
        }
    }
    ~HeldStore() { release(); }

  private:
    StoreFile m_file;
    bool m_held = true;
};

// A logged-in client.
std::unique_ptr<LineClient> logged_in(const std::string &port, int receive_buffer = 0) {
    auto client = std::make_unique<LineClient>(port, "127.0.0.1", receive_buffer);
    EXPECT_EQ(client->request("LOGIN u1"), "OK\n");
    return client;
}

// Idle connections, one on each worker (the acceptor deals them out in
// turn): once all are closed, every worker has begun its stop.
class StopWitness {
  public:
    explicit StopWitness(const std::string &port) {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
            m_clients.push_back(logged_in(port));
        }
    }
    bool all_stopping() {
        for (auto &client : m_clients) {
            if (!client->closed_by_peer(10s)) {
                return false;
            }
        }
        return true;
    }

  private:
    std::vector<std::unique_ptr<LineClient>> m_clients;
};

// Sends SIGTERM and waits until every worker has begun to stop.
void begin_stop(ServerProcess &server, StopWitness &witness) {
    server.process().send_signal(SIGTERM);
    ASSERT_TRUE(witness.all_stopping());
}

void expect_clean_exit(const ProcessResult &result) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
}

// Pipelines TOPs, whose reply is `reply`, and reads none of the replies,
// until the server holds some that its socket cannot take. A round adds
// fewer than a quarter of the replies that the server queues before it
// stops handling requests (16 KiB), and it holds those of at most two rounds
// when the fill is seen (the count of bytes unread may lag by what is not
// yet acknowledged), so it still reads and handles what comes next.
void fill_until_replies_wait(LineClient &client, ServerProcess &server, const std::string &reply) {
    constexpr int TOPS_PER_ROUND = 4;
    std::string tops;
    for (int i = 0; i < TOPS_PER_ROUND; ++i) {
        tops += "TOP\n";
    }
    long written = 0;  // by the server, once it has handled every round
    for (bool full = false; !full;) {
        ASSERT_LT(written, 16L << 20) << "the socket never filled";
        client.send(tops);
        written += TOPS_PER_ROUND * static_cast<long>(reply.size());
        ASSERT_TRUE(client.wait_until_peer_read());
        ASSERT_TRUE(tablekit_test::wait_until_at_rest(server.process().pid(), 10s));
        const long unread = client.bytes_unread();
        ASSERT_GE(unread, 0);
        full = unread < written;
    }
}

// A COMMIT is in flight at SIGTERM, and the client's socket can take no more
// of its replies: the stop still ends within the grace once the store has
// answered, and the transaction is wholly in the file or not at all.
TEST(WorkerStop, AChangeInFlightForAClientThatDoesNotReadEndsWithinTheGrace) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    ServerProcess server({"-d", path});
    StopWitness witness(server.port());
    auto client = logged_in(server.port(), 4096);
    const std::string value(900, 'v');
    ASSERT_EQ(client->request("PUSH " + value), "OK\n");
    ASSERT_NO_FATAL_FAILURE(fill_until_replies_wait(*client, server, "DATA " + value + "\n"));
    // The transaction begins only now, so that no time limit of its own can
    // end it while the socket fills, however long that takes.
    HeldStore held(path);
    const auto held_since = std::chrono::steady_clock::now();
    client->send("BEGIN\nPUSH a\nSET t1 k1\nPUSH b\nSET t2 k1\nCOMMIT\n");
    ASSERT_TRUE(client->wait_until_peer_read());
    begin_stop(server, witness);
    held.release();
    const auto released = std::chrono::steady_clock::now();
    const ProcessResult result = server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - released, GRACE + 8s);
    expect_clean_exit(result);
    StoreFile file(path);
    const std::optional<std::string> first = file.cell("t1", "k1");
    EXPECT_EQ(file.cell("t2", "k1"), first ? std::optional<std::string>("b") : std::nullopt);
    // Released well within the store's wait for its write lock, the COMMIT
    // in flight was kept: it is in the file whole, not dropped with unread
    // input. Held past that wait, the store may have refused it instead.
    if (released - held_since < STORE_LOCK_WAIT - 1s) {
        EXPECT_EQ(first, std::optional<std::string>("a"));
    }
}

// A client resets its connection while its SET awaits the store during the
// stop: the worker drops the dead socket from its loop instead of being
// woken by it again and again, and the change is kept or refused whole.
TEST(WorkerStop, AClientResetWhileItsChangeAwaitsTheStoreLeavesTheServerAtRest) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    ServerProcess server({"-d", path});
    StopWitness witness(server.port());
    auto client = logged_in(server.port());
    ASSERT_EQ(client->request("PUSH 1"), "OK\n");
    HeldStore held(path);
    client->send("SET t1 k1\n");
    ASSERT_TRUE(client->wait_until_peer_read());
    begin_stop(server, witness);
    client->reset_on_close();
    client.reset();
    // A loop that spins on the reset socket never rests.
    EXPECT_TRUE(tablekit_test::wait_until_at_rest(server.process().pid(), 3s));
    held.release();
    expect_clean_exit(server.stop());
    EXPECT_EQ(StoreFile(path).cell("t1", "k1").value_or("1"), "1");
}

// Sets environment variables for the children started while it lives.
class ChildEnvironment {
  public:
    explicit ChildEnvironment(const std::vector<std::pair<std::string, std::string>> &variables) {
        for (const auto &[name, value] : variables) {
            const char *old = std::getenv(name.c_str());
            m_saved.emplace_back(name, old == nullptr ? std::optional<std::string>()
                                                      : std::optional<std::string>(old));
            setenv(name.c_str(), (old == nullptr ? value : std::string(old) + ":" + value).c_str(),
                   1);
        }
    }
    ~ChildEnvironment() {
        for (const auto &[name, old] : m_saved) {
            if (old) {
                setenv(name.c_str(), old->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// The worker cannot watch a connection once its SET that makes a table is
// parked for the store (epoll_ctl fails): the connection ends without a
// reply, but only once the store has answered, so the table is in memory
// as it is in the file instead of being removed while the file keeps it.
TEST(WorkerFaults, AConnectionThatCannotBeWatchedKeepsItsChangeAsTheStoreDoes) {
    TempDir dir;
    const std::string path = dir.file("tables.db");
    std::unique_ptr<ServerProcess> server;
    {
        // The sanitizers' runtime wants to be loaded first; the fault
        // library has to be, to stand before the C library.
        ChildEnvironment preload(
            {{"LD_PRELOAD", TABLEKIT_EPOLL_FAULT}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
        server = std::make_unique<ServerProcess>(std::vector<std::string>{"-d", path});
    }
    {
        auto client = logged_in(server->port());
        ASSERT_EQ(client->request("PUSH 1"), "OK\n");
        client->send("SET t1 k1\n");
        EXPECT_TRUE(client->closed_by_peer(10s));
    }
    auto other = logged_in(server->port());
    EXPECT_EQ(other->request("GET t1 k1"), "OK\n");
    EXPECT_EQ(other->request("TOP"), "DATA 1\n");
    expect_clean_exit(server->stop());
    EXPECT_EQ(StoreFile(path).cell("t1", "k1"), std::optional<std::string>("1"));
}

}  // namespace
