#include "message.h"

#include <algorithm>
#include <cassert>

#include "detail/message_patterns.h"

const std::set<MessageType> HAS_USERNAME = {MessageType::LOGIN};
const std::set<MessageType> HAS_TABLE = {MessageType::CREATE, MessageType::SET, MessageType::GET};
const std::set<MessageType> HAS_KEY = {MessageType::SET, MessageType::GET};
const std::set<MessageType> HAS_VALUE = {MessageType::PUSH, MessageType::DATA};
const std::set<MessageType> HAS_QUOTED_TEXT = {MessageType::FAILED, MessageType::ERROR};

const std::map<MessageType, uint32_t> NUM_ARGS = {
    {MessageType::LOGIN, 1},  {MessageType::CREATE, 1}, {MessageType::PUSH, 1},
    {MessageType::POP, 0},    {MessageType::TOP, 0},    {MessageType::SET, 2},
    {MessageType::GET, 2},    {MessageType::ADD, 0},    {MessageType::SUB, 0},
    {MessageType::MUL, 0},    {MessageType::DIV, 0},    {MessageType::BEGIN, 0},
    {MessageType::COMMIT, 0}, {MessageType::BYE, 0},    {MessageType::OK, 0},
    {MessageType::FAILED, 1}, {MessageType::ERROR, 1},  {MessageType::DATA, 1},
};

namespace message_patterns {

// Compiled once here so that no check pays for compilation. The classes are those of the
// classic locale, byte by byte (bytes 0x80-0xFF are neither letters nor white space), which is
// what a process that never changes its locale gets from std::regex too. ClassicByteTraits
// answers them from fixed rules: the standard traits go through the locale's facets for each of
// the 256 bytes of every bracket and class escape, which made compiling these three most of a
// program's start-up.
const ClassicRegex IDENTIFIER_REGEX("[A-Za-z][_A-Za-z0-9]+", ClassicRegex::ECMAScript);
const ClassicRegex VALUE_REGEX("\\S+", ClassicRegex::ECMAScript);
const ClassicRegex QUOTED_TEXT_REGEX("[^\"]*", ClassicRegex::ECMAScript);

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_name_byte(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// The white space of the classic locale: space, and \t, \n, \v, \f and \r, which are consecutive.
// Without a branch, so that the loop of is_value can test many bytes at once.
bool is_space(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte == ' ') | (static_cast<unsigned char>(byte - '\t') <= '\r' - '\t');
}

}  // namespace

bool is_identifier(std::string_view text) {
    return text.size() >= 2 && is_letter(text[0]) &&
           std::all_of(text.begin() + 1, text.end(), is_name_byte);
}

// No early exit, and gathered into a byte, which lets the compiler vectorise the loop: a value
// can be most of a line long, and nearly every value read is valid.
bool is_value(std::string_view text) {
    unsigned char space = 0;
    for (const char c : text) {
        space |= static_cast<unsigned char>(is_space(c));
    }
    return !text.empty() && space == 0;
}

bool is_quoted_text(std::string_view text) { return text.find('"') == std::string_view::npos; }

}  // namespace message_patterns

namespace {

bool carries(const std::set<MessageType> &types, MessageType message_type) {
    return types.count(message_type) != 0;
}

}  // namespace

Message::Message() : m_message_type(MessageType::NONE) {}

Message::Message(MessageType message_type, std::initializer_list<std::string> arguments)
    : m_message_type(message_type), m_arguments(arguments) {}

MessageType Message::get_message_type() const { return m_message_type; }

void Message::set_message_type(MessageType message_type) { m_message_type = message_type; }

void Message::add_argument(const std::string &argument) { m_arguments.push_back(argument); }

std::string Message::get_argument(uint32_t index) const { return m_arguments.at(index); }

std::string Message::get_username() const {
    assert(carries(HAS_USERNAME, m_message_type));
    return get_argument(0);
}

std::string Message::get_table() const {
    assert(carries(HAS_TABLE, m_message_type));
    return get_argument(0);
}

std::string Message::get_key() const {
    assert(carries(HAS_KEY, m_message_type));
    return get_argument(1);
}

std::string Message::fetch_datum() const {
    assert(carries(HAS_VALUE, m_message_type));
    return get_argument(0);
}

std::string Message::get_quoted_text() const {
    assert(carries(HAS_QUOTED_TEXT, m_message_type));
    return get_argument(0);
}

bool Message::is_valid() const {
    using message_patterns::is_identifier;
    using message_patterns::is_quoted_text;
    using message_patterns::is_value;
    const auto count = NUM_ARGS.find(m_message_type);
    if (count == NUM_ARGS.end() || m_arguments.size() != count->second) {
        return false;
    }
    // The count check above guarantees every role's position exists.
    if (carries(HAS_USERNAME, m_message_type) && !is_identifier(get_username())) {
        return false;
    }
    if (carries(HAS_TABLE, m_message_type) && !is_identifier(get_table())) {
        return false;
    }
    if (carries(HAS_KEY, m_message_type) && !is_identifier(get_key())) {
        return false;
    }
    if (carries(HAS_VALUE, m_message_type) && !is_value(fetch_datum())) {
        return false;
    }
    if (carries(HAS_QUOTED_TEXT, m_message_type) && !is_quoted_text(get_quoted_text())) {
        return false;
    }
    return true;
}

bool operator==(const Message &a, const Message &b) {
    return a.m_message_type == b.m_message_type && a.m_arguments == b.m_arguments;
}

bool operator!=(const Message &a, const Message &b) { return !(a == b); }
