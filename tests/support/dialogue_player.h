// Plays the protocol dialogues against a running table_server, so that every
// kind of table store answers the same dialogues over the network.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "line_client.h"
#include "protocol_dialogues.h"
#include "server_fixture.h"

namespace tablekit_test {

// True when a reply line arrives within the limit; false when none does.
bool replies_within(LineClient &client, std::chrono::milliseconds limit, std::string &line);

// Stops the server and expects a clean stop: status 0, the ready line for
// port alone on standard output, a clean log.
void expect_clean_stop(ServerProcess &server, const std::string &port);

// One client plays the dialogue, then the server is stopped cleanly. Fails
// the test at the first reply that differs.
void play_dialogue(ServerProcess &server, const Dialogue &dialogue);

// What the player must know of a store that keeps the tables outside the
// server. The defaults fit the server's own tables.
struct StoreTraits {
    // Returns true once this many requests of the dialogue wait for a table
    // in the store, false when that is not seen within a bound. Empty: a
    // request waits once the server has read it and is at rest.
    std::function<bool(int waiting)> until_waiting;
    // The store's deadlock detection picks the victim: the dialogue's
    // other_victim ending is accepted too, and the reply that shows the
    // choice must come within 2 s.
    bool picks_deadlock_victim = false;
};

// The dialogue's clients play their steps in order, then the server is
// stopped cleanly. A waiting request is sent only once the server has read
// the one before it, and the next client's request only once the waiting one
// waits, so the order of the waits is the order of the steps. That a request
// still waits is seen as no reply for a while; a wrong reply that comes later
// still fails at the next step of that client.
void play_shared_dialogue(ServerProcess &server, const SharedDialogue &dialogue,
                          const StoreTraits &store = {});

// The race's clients, each on a connection of its own, play their steps at
// the same moment, round after round, then the server is stopped cleanly.
// Fails the test for each reply that the race does not allow (the client
// then starts its next round on a new connection) and for each round with
// more than one CREATE answered OK.
void play_race(ServerProcess &server, const Race &race);

}  // namespace tablekit_test
