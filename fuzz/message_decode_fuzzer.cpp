// Feeds arbitrary bytes to MessageSerialization::decode. A line is either refused with one of the
// codec's fixed texts, leaving the caller's message untouched, or read into a valid message that
// the writer puts back in its own form, which is the input itself whenever the input was already
// written that way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_message.h"
#include "message_serialization.h"

namespace {

const std::set<std::string> FIXED_TEXTS = {
    "Encoded message exceeds maximum length",
    "Encoded message doesn't end in newline",
    "Encoded message is empty",
    "Argument should not begin with '\"'",
    "Quoted text didn't end with '\"'",
    "Invalid arguments (number and/or format)",
};

// The first token of the line as the reader sees it: after leading spaces, up to the next space.
std::string first_token(const std::string &line) {
    const std::string body = line.substr(0, line.size() - 1);
    const std::size_t start = body.find_first_not_of(' ');
    if (start == std::string::npos) {
        return "";
    }
    return body.substr(start, body.find(' ', start) - start);
}

void check_refusal(const std::string &line, const std::string &text) {
    if (line.size() > MessageSerialization::MAX_ENCODED_LENGTH) {
        fuzz_check(text == "Encoded message exceeds maximum length", "over-long line", line);
    } else if (line.empty() || line.back() != '\n') {
        fuzz_check(text == "Encoded message doesn't end in newline", "line without newline", line);
    } else if (text.rfind("Unknown message type ", 0) == 0) {
        // what() is a C string: a keyword holding a NUL shows only up to it.
        const std::string expected = "Unknown message type " + first_token(line);
        fuzz_check(text == expected.c_str(), "unknown type names the keyword as read", line);
    } else {
        fuzz_check(FIXED_TEXTS.count(text) == 1, "refusal text is one of the fixed texts", line);
    }
}

// The tokens of a line without double quotes: the runs of bytes between spaces.
std::vector<std::string> bare_tokens(const std::string &line) {
    std::vector<std::string> tokens;
    const std::string body = line.substr(0, line.size() - 1);
    for (std::size_t start = body.find_first_not_of(' '); start != std::string::npos;
         start = body.find_first_not_of(' ', start)) {
        const std::size_t end = std::min(body.find(' ', start), body.size());
        tokens.push_back(body.substr(start, end - start));
        start = end;
    }
    return tokens;
}

void check_accepted(const std::string &line, const Message &message) {
    fuzz_check(message.is_valid(), "decoded message is valid", line);
    if (line.find('"') == std::string::npos) {
        std::vector<std::string> tokens = bare_tokens(line);
        tokens.erase(tokens.begin());
        fuzz_check(arguments_of(message) == tokens, "bare arguments are the tokens between spaces",
                   line);
    }
    const std::string expected = writer_form(message);
    const bool has_newline = expected.find('\n') != expected.size() - 1;
    std::string encoded = "unchanged";
    try {
        MessageSerialization::encode(message, encoded);
    } catch (const InvalidMessage &e) {
        const std::string text = e.what();
        fuzz_check(encoded == "unchanged", "failed encode leaves its output alone", line);
        fuzz_check(has_newline ? text == "Argument should not contain a newline"
                               : expected.size() > MessageSerialization::MAX_ENCODED_LENGTH &&
                                     text == "Encoded message exceeds maximum length",
                   "re-encode refused only for a newline or the length", line);
        return;
    }
    fuzz_check(!has_newline, "argument with a newline is refused", line);
    fuzz_check(encoded == expected, "re-encode gives the writer's form", line);
    // A decoded argument never begins with a double quote (the reader takes one for quoted
    // text, which holds none), so encode never refuses one here.
    Message again;
    MessageSerialization::decode(encoded, again);
    fuzz_check(again == message, "writer's form reads back the same message", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    const Message before(MessageType::LOGIN, {"untouched"});
    Message message = before;
    try {
        MessageSerialization::decode(line, message);
    } catch (const InvalidMessage &e) {
        fuzz_check(message == before, "failed decode leaves the message alone", line);
        check_refusal(line, e.what());
        return 0;
    }
    check_accepted(line, message);
    return 0;
}
