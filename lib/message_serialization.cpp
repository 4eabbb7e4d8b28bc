#include "message_serialization.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <string_view>
#include <utility>

InvalidMessage::InvalidMessage(const std::string &message) : std::runtime_error(message) {}

namespace {

const std::map<MessageType, std::string> s_message_type_to_str = {
    {MessageType::NONE, "NONE"},   {MessageType::LOGIN, "LOGIN"},   {MessageType::CREATE, "CREATE"},
    {MessageType::PUSH, "PUSH"},   {MessageType::POP, "POP"},       {MessageType::TOP, "TOP"},
    {MessageType::SET, "SET"},     {MessageType::GET, "GET"},       {MessageType::ADD, "ADD"},
    {MessageType::SUB, "SUB"},     {MessageType::MUL, "MUL"},       {MessageType::DIV, "DIV"},
    {MessageType::BEGIN, "BEGIN"}, {MessageType::COMMIT, "COMMIT"}, {MessageType::BYE, "BYE"},
    {MessageType::OK, "OK"},       {MessageType::FAILED, "FAILED"}, {MessageType::ERROR, "ERROR"},
    {MessageType::DATA, "DATA"},
};

// One letter per argument: 'i' a name and 'v' a value, both written bare; 'q' a quoted text.
const std::map<MessageType, std::string> s_message_type_to_arg_fmt = {
    {MessageType::NONE, ""},  {MessageType::LOGIN, "i"},  {MessageType::CREATE, "i"},
    {MessageType::PUSH, "v"}, {MessageType::POP, ""},     {MessageType::TOP, ""},
    {MessageType::SET, "ii"}, {MessageType::GET, "ii"},   {MessageType::ADD, ""},
    {MessageType::SUB, ""},   {MessageType::MUL, ""},     {MessageType::DIV, ""},
    {MessageType::BEGIN, ""}, {MessageType::COMMIT, ""},  {MessageType::BYE, ""},
    {MessageType::OK, ""},    {MessageType::FAILED, "q"}, {MessageType::ERROR, "q"},
    {MessageType::DATA, "v"},
};

// The longest format above (SET, GET); encode gathers a message's arguments in a fixed array.
constexpr std::size_t MAX_FORMAT_LENGTH = 2;

std::map<std::string, MessageType> invert(const std::map<MessageType, std::string> &keywords) {
    std::map<std::string, MessageType> types;
    for (const auto &[type, keyword] : keywords) {
        types.emplace(keyword, type);
    }
    return types;
}

// Defined after s_message_type_to_str in this file, so that table is complete when this runs.
const std::map<std::string, MessageType> s_str_to_message_type = invert(s_message_type_to_str);

constexpr std::size_t npos = std::string_view::npos;

// The first index at or after i whose byte is not a space, or the length of s.
std::size_t skip_spaces(std::string_view s, std::size_t i) {
    const std::size_t found = s.find_first_not_of(' ', i);
    return found == npos ? s.size() : found;
}

// Reads the bare token at i, up to the next space or the end; returns the index after it, or
// npos when i is at the end. Precondition: the byte at i is not a space.
std::size_t lex(std::string_view s, std::size_t i, std::string &token) {
    token.clear();
    if (i >= s.size()) {
        return npos;
    }
    assert(s[i] != ' ');
    if (s[i] == '"') {
        throw InvalidMessage("Argument should not begin with '\"'");
    }
    const std::size_t end = std::min(s.find(' ', i), s.size());
    token.assign(s.substr(i, end - i));
    return end;
}

// Reads the quoted text opening at i; returns the index after its closing quote, or npos when i
// is at the end.
std::size_t lex_quoted_text(std::string_view s, std::size_t i, std::string &text) {
    text.clear();
    if (i >= s.size()) {
        return npos;
    }
    if (s[i] != '"') {
        throw InvalidMessage("Quoted text didn't begin with '\"'");
    }
    const std::size_t close = s.find('"', i + 1);
    if (close == npos) {
        throw InvalidMessage("Quoted text didn't end with '\"'");
    }
    text.assign(s.substr(i + 1, close - i - 1));
    return close + 1;
}

}  // namespace

namespace MessageSerialization {

void encode(const Message &message, std::string &encoded) {
    const MessageType type = message.get_message_type();
    const auto keyword = s_message_type_to_str.find(type);
    const auto format = s_message_type_to_arg_fmt.find(type);
    assert(keyword != s_message_type_to_str.end() && format != s_message_type_to_arg_fmt.end());
    const std::string &letters = format->second;
    assert(letters.size() <= MAX_FORMAT_LENGTH);

    // Gathered first so the line is allocated once, at its final size.
    std::array<std::string, MAX_FORMAT_LENGTH> arguments;
    std::size_t length = keyword->second.size() + 1;
    for (std::size_t k = 0; k < letters.size(); ++k) {
        arguments[k] = message.get_argument(static_cast<uint32_t>(k));
        if (arguments[k].find('\n') != std::string::npos) {
            throw InvalidMessage("Argument should not contain a newline");
        }
        const bool quoted = letters[k] == 'q';
        // The reader takes a leading double quote for the start of quoted text, so such a bare
        // argument would read back as another value or not at all.
        if (!quoted && !arguments[k].empty() && arguments[k].front() == '"') {
            throw InvalidMessage("Argument should not begin with '\"'");
        }
        length += 1 + arguments[k].size() + (quoted ? 2 : 0);
    }
    if (length > MAX_ENCODED_LENGTH) {
        throw InvalidMessage("Encoded message exceeds maximum length");
    }

    std::string line;
    line.reserve(length);
    line += keyword->second;
    for (std::size_t k = 0; k < letters.size(); ++k) {
        line += ' ';
        if (letters[k] == 'q') {
            line += '"';
            line += arguments[k];
            line += '"';
        } else {
            line += arguments[k];
        }
    }
    line += '\n';
    encoded = std::move(line);
}

void decode(const std::string &encoded, Message &message) {
    if (encoded.size() > MAX_ENCODED_LENGTH) {
        throw InvalidMessage("Encoded message exceeds maximum length");
    }
    if (encoded.empty() || encoded.back() != '\n') {
        throw InvalidMessage("Encoded message doesn't end in newline");
    }
    // Only the newline goes: a carriage return before it stays part of the last token.
    const std::string_view line(encoded.data(), encoded.size() - 1);

    std::string token;
    std::size_t i = lex(line, skip_spaces(line, 0), token);
    if (i == npos) {
        throw InvalidMessage("Encoded message is empty");
    }
    const auto type = s_str_to_message_type.find(token);
    if (type == s_str_to_message_type.end()) {
        throw InvalidMessage("Unknown message type " + token);
    }

    Message fresh;
    fresh.set_message_type(type->second);
    while ((i = skip_spaces(line, i)) < line.size()) {
        i = line[i] == '"' ? lex_quoted_text(line, i, token) : lex(line, i, token);
        fresh.add_argument(token);
    }
    if (!fresh.is_valid()) {
        throw InvalidMessage("Invalid arguments (number and/or format)");
    }
    message = std::move(fresh);
}

bool can_send(const Message &message) {
    std::string line;
    try {
        encode(message, line);
    } catch (const InvalidMessage &) {
        return false;
    } catch (const std::out_of_range &) {  // fewer arguments than the type's format
        return false;
    }
    return message.is_valid();
}

}  // namespace MessageSerialization
