// Request/reply dialogues that table_server must hold with one client or
// several, shared by the tests of its session core and of the running server
// so that both check the same protocol.
//
// Each dialogue starts on a fresh server with no tables and ends with the
// connections still open unless an exchange closes them.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tablekit_test {

struct Exchange {
    std::string request;  // one request line without its newline
    std::string reply;    // the whole reply line without its newline
    bool closes = false;  // the server ends the connection after the reply
};

struct Dialogue {
    std::string name;  // a test name: letters, digits, underscores
    std::vector<Exchange> exchanges;
};

// Every request type, each refusal and the one-session transaction rules.
const std::vector<Dialogue> &protocol_dialogues();

// A request placeholder: the reply that the client's waiting request gets
// arrives now (or, with the reply WAITS, still has not arrived).
extern const char *const AWAITED;
// A reply placeholder: the request waits for a table and gets no reply yet.
extern const char *const WAITS;

struct Step {
    int client;           // 0, 1, 2: which of the dialogue's connections
    std::string request;  // one request line without its newline, or AWAITED
    std::string reply;    // the whole reply line without its newline, or WAITS
    bool closes = false;  // the server ends the connection after the reply
};

struct SharedDialogue {
    std::string name;
    int clients;  // connections, all opened before the first step
    std::vector<Step> steps;
    // For a store whose own deadlock detection picks the victim: the steps
    // that replace steps[victim_step] and all after it when the store undoes
    // the other transaction of the cycle. Empty when nothing is left to a
    // store's choice.
    std::vector<Step> other_victim = {};
    std::size_t victim_step = 0;
};

// Several clients on the same tables: waits for a busy table, their order,
// deadlocks and what a rollback leaves behind.
const std::vector<SharedDialogue> &shared_dialogues();

// A request of a race, and the replies that the server's own tables may
// give it whatever the order in which the race's requests meet.
struct RaceStep {
    std::string request;               // "{n}" stands for the round's table name
    std::vector<std::string> replies;  // whole reply lines without their newline
};

// Connections that play their steps at the same moment, round after round,
// each round on a table name that is new to the server. Every reply must be
// one of its step's, and at most one CREATE of a round may answer OK.
struct Race {
    std::string name;
    int rounds;
    std::vector<std::vector<RaceStep>> clients;
};

// Races whose answers a store must not change: CREATEs of new names in and
// out of transactions, with single-table transactions beside them.
const std::vector<Race> &shared_races();

// A value that a store may hold (a file edited by hand, a row that another
// program wrote) but that no DATA line can carry.
struct UnsendableValue {
    const char *name;
    std::string value;
};

// One of each kind: one byte too long, a newline, a leading double quote, a
// space, empty, and a mebibyte.
const std::vector<UnsendableValue> &unsendable_values();

// The reply, without its newline, to a GET that finds one of them.
extern const char *const UNSENDABLE_REPLY;

// Prints the dialogue's name in gtest messages.
void PrintTo(const Dialogue &dialogue, std::ostream *os);
void PrintTo(const SharedDialogue &dialogue, std::ostream *os);
void PrintTo(const Race &race, std::ostream *os);

// Names the instances of a parameterised test after their dialogues.
struct DialogueName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo &info) const {
        return info.param.name;
    }
};

}  // namespace tablekit_test
