/*
 * Gives the fuzzers an expected result to hold the codec against, and a way to stop when the two
 * differ. The expected line is built from a keyword table and a format string per type, with
 * arguments read through the message's public accessor. Nothing here calls the encoder or decoder,
 * so a mistake there is not repeated in the expectation.
 */
#include "fuzz_message.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Indexed by the numeric value of MessageType, so the order must follow the enum, from 0 for NONE
// to 18 for DATA.
const char *const KEYWORDS[] = {"NONE", "LOGIN", "CREATE", "PUSH",  "POP", "TOP",   "SET",
                                "GET",  "ADD",   "SUB",    "MUL",   "DIV", "BEGIN", "COMMIT",
                                "BYE",  "OK",    "FAILED", "ERROR", "DATA"};

}  // namespace

void fuzz_check(bool ok, const char *property, const std::string &input) {
    if (ok) {
        return;
    }
    std::fprintf(stderr, "property broken: %s\ninput (%zu bytes): ", property, input.size());
    for (unsigned char c : input) {
        // The backslash is escaped too, so a printed \x always starts an escaped byte and the
        // input can be rebuilt exactly.
        if (c >= 32 && c < 127 && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", c);
        }
    }
    std::fputc('\n', stderr);
    std::abort();
}

std::vector<std::string> arguments_of(const Message &message) {
    std::vector<std::string> arguments;
    try {
        // The loop has no bound of its own: get_argument throws out_of_range past the last
        // argument, and that ends it.
        for (uint32_t i = 0;; ++i) {
            arguments.push_back(message.get_argument(i));
        }
    } catch (const std::out_of_range &) {
    }
    return arguments;
}

std::string format_of(MessageType type) {
    switch (type) {
        case MessageType::LOGIN:
        case MessageType::CREATE:
            return "i";
        case MessageType::SET:
        case MessageType::GET:
            return "ii";
        case MessageType::PUSH:
        case MessageType::DATA:
            return "v";
        case MessageType::FAILED:
        case MessageType::ERROR:
            return "q";
        default:
            return "";
    }
}

std::string writer_form(const Message &message) {
    const MessageType type = message.get_message_type();
    const std::string format = format_of(type);
    std::string line = KEYWORDS[static_cast<unsigned>(type)];
    for (uint32_t k = 0; k < format.size(); ++k) {
        // Throws out_of_range when the message has too few arguments. A FAILED message holding no
        // gives FAILED "no" and a newline, while SET with a and b gives SET a b.
        const std::string argument = message.get_argument(k);
        line += ' ';
        line += format[k] == 'q' ? '"' + argument + '"' : argument;
    }
    return line + '\n';
}

bool bare_argument_begins_with_quote(const Message &message) {
    const std::string format = format_of(message.get_message_type());
    const std::vector<std::string> arguments = arguments_of(message);
    // Stops at the shorter of the two lengths, so unlike writer_form it also accepts a message
    // with arguments missing.
    for (std::size_t k = 0; k < format.size() && k < arguments.size(); ++k) {
        if (format[k] != 'q' && !arguments[k].empty() && arguments[k][0] == '"') {
            return true;
        }
    }
    return false;
}
