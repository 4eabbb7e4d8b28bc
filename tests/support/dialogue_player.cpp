#include "dialogue_player.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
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

void play_shared_dialogue(ServerProcess &server, const SharedDialogue &dialogue) {
    constexpr auto QUIET = 200ms;
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < dialogue.clients; ++i) {
        clients.push_back(std::make_unique<LineClient>(server.port()));
    }
    for (const auto &step : dialogue.steps) {
        LineClient &client = *clients.at(static_cast<std::size_t>(step.client));
        const std::string shown = std::to_string(step.client) + ": " + step.request;
        std::string line;
        if (step.request != AWAITED) {
            client.send(step.request + "\n");
        }
        if (step.reply == WAITS) {
            ASSERT_TRUE(client.wait_until_peer_read()) << shown;
            std::this_thread::sleep_for(50ms);  // from its read to its wait
            EXPECT_FALSE(replies_within(client, QUIET, line)) << shown << " got " << line;
            continue;
        }
        ASSERT_TRUE(replies_within(client, 10s, line)) << shown;
        ASSERT_EQ(line, step.reply + "\n") << shown;
        if (step.closes) {
            EXPECT_TRUE(client.closed_by_peer()) << shown;
        }
    }
    clients.clear();
    expect_clean_stop(server, server.port());
}

}  // namespace tablekit_test
