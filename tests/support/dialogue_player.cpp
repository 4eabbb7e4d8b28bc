/*
 * Drives a running server through scripted conversations and checks each reply, then stops the
 * server and checks its exit and output. A plain dialogue uses one connection; a shared one uses
 * several from a single thread, so the step list alone sets the order of requests. A race gives
 * each client a thread, lines the threads up at a barrier before each round and gathers their
 * complaints in a locked log, which the main thread turns into test failures after joining them.
 */
#include "dialogue_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tablekit_test {

using namespace std::chrono_literals;

namespace {

// Lets a fixed number of threads go on together once all have arrived.
class Barrier {
  public:
    explicit Barrier(std::size_t count) : m_count(count) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waiters watch the generation because m_arrived is back at 0 before they wake. With a
        // count of 3, the third arrival turns generation 0 into 1 and frees the two that saw 0; a
        // freed thread that arrives again sees 1 and waits for the next round.
        const std::size_t generation = m_generation;
        if (++m_arrived == m_count) {
            m_arrived = 0;
            ++m_generation;
            m_all.notify_all();
            return;
        }
        m_all.wait(lock, [&] { return m_generation != generation; });
    }

  private:
    const std::size_t m_count;
    std::mutex m_mutex;
    std::condition_variable m_all;
    std::size_t m_arrived = 0;
    std::size_t m_generation = 0;
};

std::string with_name(std::string text, const std::string &name) {
    // The search resumes where the name was just put in, so the name must not contain {n} itself.
    // race_client passes n0, n1 and so on.
    for (std::size_t at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at)) {
        text.replace(at, 3, name);
    }
    return text;
}

// What the racers found, from all their threads.
class RaceLog {
  public:
    void add(std::string error) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(std::move(error));
    }
    std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_errors;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_errors;
};

// One racer: its connection, logged in, and its rounds.
void race_client(const std::string &port, const Race &race, std::size_t index, Barrier &start,
                 std::vector<std::atomic<int>> &creates_made, RaceLog &log) {
    const std::string who = "client " + std::to_string(index);
    const auto connect = [&] {
        auto client = std::make_unique<LineClient>(port);
        client->send("LOGIN u" + std::to_string(index) + "\n");
        return client;
    };
    std::unique_ptr<LineClient> client = connect();
    std::string line;
    if (!replies_within(*client, 10s, line) || line != "OK\n") log.add(who + ": LOGIN got " + line);
    for (int round = 0; round < race.rounds; ++round) {
        const std::string name = "n" + std::to_string(round);
        // A racer arrives here once per round even after a wrong reply, which ends only its steps
        // for that round. Leaving the outer loop early would keep the other racers waiting at the
        // barrier.
        start.arrive_and_wait();
        for (const RaceStep &step : race.clients[index]) {
            const std::string request = with_name(step.request, name);
            client->send(request + "\n");
            // replies_within leaves line alone when no reply comes, so the last step's text must
            // not linger and pass for this one's.
            line.clear();
            const bool replied = replies_within(*client, 10s, line);
            bool allowed = false;
            for (const std::string &reply : step.replies) {
                allowed = allowed || line == with_name(reply, name) + "\n";
            }
            if (!replied || !allowed) {
                log.add(who + ", round " + std::to_string(round) + ": " + request + " got " +
                        (replied ? line : "no reply"));
                client = connect();  // a new connection, out of any transaction
                if (!replies_within(*client, 10s, line)) log.add(who + ": no LOGIN reply");
                break;
            }
            if (request.compare(0, 7, "CREATE ") == 0 && line == "OK\n") {
                // Racers of the same round share this counter, hence the atomic.
                ++creates_made[static_cast<std::size_t>(round)];
            }
        }
    }
}

}  // namespace

// A std::runtime_error from read_line counts as no reply, and line then keeps its old value.
bool replies_within(LineClient &client, std::chrono::milliseconds limit, std::string &line) {
    try {
        line = client.read_line(limit);
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}

void expect_clean_stop(ServerProcess &server, const std::string &port) {
    ProcessResult result = server.stop();
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "table_server: listening on 127.0.0.1:" + port + "\n");
    EXPECT_TRUE(tablekit_test::is_clean_log(result.err)) << result.err;
}

void play_dialogue(ServerProcess &server, const Dialogue &dialogue) {
    {
        // The block ends the client before the server is stopped. A failed ASSERT below returns
        // from the whole function, so the clean stop is then not checked.
        LineClient client(server.port());
        for (const auto &exchange : dialogue.exchanges) {
            ASSERT_EQ(client.request(exchange.request), exchange.reply + "\n")
                << "request: " << exchange.request;
            if (exchange.closes) {
                EXPECT_TRUE(client.closed_by_peer()) << "after " << exchange.request;
            }
        }
    }
    expect_clean_stop(server, server.port());
}

void play_shared_dialogue(ServerProcess &server, const SharedDialogue &dialogue,
                          const StoreTraits &store) {
    constexpr auto QUIET = 200ms;
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < dialogue.clients; ++i) {
        clients.push_back(std::make_unique<LineClient>(server.port()));
    }
    // A copy, because the ending may be replaced below when the store picks the other victim.
    std::vector<Step> steps = dialogue.steps;
    const bool victim_chosen = store.picks_deadlock_victim && !dialogue.other_victim.empty();
    std::set<int> waiting;  // clients whose request waits for a table
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Also a copy: replacing the ending changes the vector, and the checks after that read
        // steps[i] to get the ending in force.
        const Step step = steps[i];
        LineClient &client = *clients.at(static_cast<std::size_t>(step.client));
        const std::string shown = std::to_string(step.client) + ": " + step.request;
        std::string line;
        // An AWAITED step sends nothing; it looks for the reply to a request that this client sent
        // in an earlier step.
        if (step.request != AWAITED) {
            client.send(step.request + "\n");
        }
        if (step.reply == WAITS) {
            ASSERT_TRUE(client.wait_until_peer_read()) << shown;
            if (step.request != AWAITED) {
                waiting.insert(step.client);
            }
            if (store.until_waiting) {
                // The count includes the request just sent. A later AWAITED step that finds it
                // still waiting does not raise the count.
                ASSERT_TRUE(store.until_waiting(static_cast<int>(waiting.size()))) << shown;
            } else {
                // Read is not parked yet: a busy machine may hold the
                // server off the processor between the two.
                ASSERT_TRUE(wait_until_at_rest(server.process().pid(), 10s)) << shown;
            }
            EXPECT_FALSE(replies_within(client, QUIET, line)) << shown << " got " << line;
            continue;
        }
        // Both endings share the steps before victim_step. If that is 5 and the reply matches the
        // other ending, steps 0 to 4 stay and other_victim takes the place of step 5 and all after
        // it. Its first entry must name the same client and request, since that request has
        // already been sent and answered.
        const bool at_choice = victim_chosen && i == dialogue.victim_step;
        ASSERT_TRUE(replies_within(client, at_choice ? 2s : 10s, line)) << shown;
        waiting.erase(step.client);
        if (at_choice && line == dialogue.other_victim.front().reply + "\n") {
            const Step &other = dialogue.other_victim.front();
            ASSERT_EQ(other.client, step.client) << dialogue.name << ": other_victim";
            ASSERT_EQ(other.request, step.request) << dialogue.name << ": other_victim";
            steps.resize(i);
            steps.insert(steps.end(), dialogue.other_victim.begin(), dialogue.other_victim.end());
        }
        ASSERT_EQ(line, steps[i].reply + "\n") << shown;
        if (steps[i].closes) {
            EXPECT_TRUE(client.closed_by_peer()) << shown;
        }
    }
    clients.clear();
    expect_clean_stop(server, server.port());
}

void play_race(ServerProcess &server, const Race &race) {
    // The count must equal the number of threads started below, or a round would never begin or
    // would begin without some racers.
    Barrier start(race.clients.size());
    std::vector<std::atomic<int>> creates_made(static_cast<std::size_t>(race.rounds));
    RaceLog log;
    std::vector<std::thread> racers;
    for (std::size_t i = 0; i < race.clients.size(); ++i) {
        // The index is copied because the loop changes it while the thread runs; what is held by
        // reference outlives the threads, which are joined below.
        racers.emplace_back(
            [&, i] { race_client(server.port(), race, i, start, creates_made, log); });
    }
    for (std::thread &racer : racers) racer.join();
    const std::vector<std::string> errors = log.errors();
    EXPECT_TRUE(errors.empty()) << errors.size() << " replies the server's own tables never give";
    for (const std::string &error : errors) ADD_FAILURE() << error;
    for (std::size_t round = 0; round < creates_made.size(); ++round) {
        EXPECT_LE(creates_made[round].load(), 1) << "CREATEs answered OK in round " << round;
    }
    expect_clean_stop(server, server.port());
}

}  // namespace tablekit_test
