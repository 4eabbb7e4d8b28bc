// Request/reply dialogues that table_server must hold with one client, shared
// by the tests of its session core and of the running server so that both
// check the same protocol.
//
// Each dialogue starts on a fresh server with no tables and ends with the
// connection still open unless its last exchange closes it.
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

// Prints the dialogue's name in gtest messages.
void PrintTo(const Dialogue &dialogue, std::ostream *os);

// Names the instances of a parameterised test after their dialogues.
struct DialogueName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo &info) const {
        return info.param.name;
    }
};

}  // namespace tablekit_test
