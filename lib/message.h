// The protocol's message model: the message types, the Message value and its validity rule.
//
// The constant tables below are built during static initialisation and only read afterwards, so
// any number of threads may use them and check messages at once. A single Message has no lock;
// whoever shares one between threads guards it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

// The 19 message types; each one's wire keyword is its own name.
enum class MessageType : uint32_t {
    NONE = 0,  // not given a type yet; never valid
    LOGIN = 1,
    CREATE = 2,
    PUSH = 3,
    POP = 4,
    TOP = 5,
    SET = 6,
    GET = 7,
    ADD = 8,
    SUB = 9,
    MUL = 10,
    DIV = 11,
    BEGIN = 12,
    COMMIT = 13,
    BYE = 14,
    OK = 15,
    FAILED = 16,
    ERROR = 17,
    DATA = 18,
};

// The types that carry each role. Username, table name, value and quoted text sit at argument 0,
// the key at argument 1.
extern const std::set<MessageType> HAS_USERNAME;     // LOGIN
extern const std::set<MessageType> HAS_TABLE;        // CREATE, SET, GET
extern const std::set<MessageType> HAS_KEY;          // SET, GET
extern const std::set<MessageType> HAS_VALUE;        // PUSH, DATA
extern const std::set<MessageType> HAS_QUOTED_TEXT;  // FAILED, ERROR

// The number of arguments of every type but NONE, which has no entry.
extern const std::map<MessageType, uint32_t> NUM_ARGS;

// One type and an ordered list of string arguments; a plain copyable value. Building or changing
// a message checks nothing: only is_valid judges whether the arguments fit the type.
class Message {
  public:
    // Type NONE, no arguments.
    Message();
    // Stores the type and copies the arguments in order.
    Message(MessageType message_type, std::initializer_list<std::string> arguments);

    MessageType get_message_type() const;
    // Replaces the type; the arguments stay as they are.
    void set_message_type(MessageType message_type);
    // Appends a copy of the argument after the last one.
    void add_argument(const std::string &argument);

    // Returns the argument at the zero-based index. Throws std::out_of_range past the end.
    std::string get_argument(uint32_t index) const;

    // Role accessors. Precondition (asserted in every build): the type is in the role's set.
    // Each reads its position as get_argument does, so too few arguments throw
    // std::out_of_range.
    std::string get_username() const;     // argument 0; type in HAS_USERNAME
    std::string get_table() const;        // argument 0; type in HAS_TABLE
    std::string get_key() const;          // argument 1; type in HAS_KEY
    std::string fetch_datum() const;      // argument 0, the value; type in HAS_VALUE
    std::string get_quoted_text() const;  // argument 0; type in HAS_QUOTED_TEXT

    // True when the type has an entry in NUM_ARGS, the argument count equals it, and every
    // role's argument matches its pattern whole: names "[A-Za-z][_A-Za-z0-9]+", values "\S+",
    // quoted texts "[^\"]*" (classic locale, byte by byte). Never throws. The patterns'
    // compiled regular expressions are the definition; the check runs matchers of its own that
    // accept the same strings in a loop, so its stack does not grow with the arguments.
    bool is_valid() const;

    // Same type and the same arguments in the same order.
    friend bool operator==(const Message &a, const Message &b);
    friend bool operator!=(const Message &a, const Message &b);

  private:
    MessageType m_message_type;
    std::vector<std::string> m_arguments;
};
