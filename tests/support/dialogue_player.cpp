#include "dialogue_player.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace tablekit_test {

using namespace std::chrono_literals;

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
    std::vector<Step> steps = dialogue.steps;
    const bool victim_chosen = store.picks_deadlock_victim && !dialogue.other_victim.empty();
    std::set<int> waiting;  // clients whose request waits for a table
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step step = steps[i];
        LineClient &client = *clients.at(static_cast<std::size_t>(step.client));
        const std::string shown = std::to_string(step.client) + ": " + step.request;
        std::string line;
        if (step.request != AWAITED) {
            client.send(step.request + "\n");
        }
        if (step.reply == WAITS) {
            ASSERT_TRUE(client.wait_until_peer_read()) << shown;
            if (step.request != AWAITED) {
                waiting.insert(step.client);
            }
            if (store.until_waiting) {
                ASSERT_TRUE(store.until_waiting(static_cast<int>(waiting.size()))) << shown;
            } else {
                // Read is not parked yet: a busy machine may hold the
                // server off the processor between the two.
                ASSERT_TRUE(wait_until_at_rest(server.process().pid(), 10s)) << shown;
            }
            EXPECT_FALSE(replies_within(client, QUIET, line)) << shown << " got " << line;
            continue;
        }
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

}  // namespace tablekit_test
