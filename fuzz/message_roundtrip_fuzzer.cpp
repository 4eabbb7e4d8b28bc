// Builds arbitrary messages from the fuzzer's bytes, encodes them and decodes the line again. The
// writer writes exactly what the message holds or refuses it for a stated reason; the reader takes
// the line back without crashing; and every valid message that the writer accepts reads back
// equal.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_message.h"
#include "message_serialization.h"

namespace {

// Shapes raw bytes towards a role's alphabet so that valid messages are common, while mode 0 keeps
// them raw. Mode 1: a name; mode 2: a value (no white space); mode 3: a quoted text (no '"').
std::string shaped(std::string bytes, unsigned mode) {
    static const char NAME_CHARS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char &c = reinterpret_cast<unsigned char &>(bytes[i]);
        if (mode == 1) {
            c = static_cast<unsigned char>(NAME_CHARS[c % (i == 0 ? 52 : 63)]);
        } else if (mode == 2 && (c == ' ' || (c >= '\t' && c <= '\r'))) {
            c = '!';
        } else if (mode == 3 && c == '"') {
            c = '\'';
        }
    }
    return bytes;
}

Message build(FuzzedDataProvider &provider) {
    Message message;
    message.set_message_type(static_cast<MessageType>(provider.ConsumeIntegralInRange(0, 18)));
    const unsigned count = provider.ConsumeIntegralInRange(0, 3);
    for (unsigned k = 0; k < count; ++k) {
        const unsigned mode = provider.ConsumeIntegralInRange(0, 3);
        message.add_argument(shaped(provider.ConsumeRandomLengthString(1100), mode));
    }
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const Message message = build(provider);
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string format = format_of(message.get_message_type());

    const std::vector<std::string> arguments = arguments_of(message);
    const std::size_t written = std::min(arguments.size(), format.size());
    const bool has_newline = std::any_of(
        arguments.begin(), arguments.begin() + written,
        [](const std::string &argument) { return argument.find('\n') != std::string::npos; });
    const bool complete = arguments.size() >= format.size();
    const bool bare_quote = bare_argument_begins_with_quote(message);

    std::string encoded = "unchanged";
    try {
        MessageSerialization::encode(message, encoded);
    } catch (const std::out_of_range &) {
        fuzz_check(!complete, "out_of_range only for missing arguments", input);
        fuzz_check(encoded == "unchanged", "failed encode leaves its output alone", input);
        return 0;
    } catch (const InvalidMessage &e) {
        const std::string text = e.what();
        const bool too_long =
            complete && writer_form(message).size() > MessageSerialization::MAX_ENCODED_LENGTH;
        fuzz_check((has_newline && text == "Argument should not contain a newline") ||
                       (bare_quote && text == "Argument should not begin with '\"'") ||
                       (too_long && text == "Encoded message exceeds maximum length"),
                   "encode refuses only for a newline, a leading quote or the length", input);
        fuzz_check(encoded == "unchanged", "failed encode leaves its output alone", input);
        return 0;
    }
    fuzz_check(complete && !has_newline && !bare_quote,
               "encode refuses missing arguments, newlines and leading quotes", input);
    fuzz_check(encoded == writer_form(message), "encode writes what the message holds", input);
    fuzz_check(encoded.size() <= MessageSerialization::MAX_ENCODED_LENGTH, "line fits", input);

    Message decoded;
    try {
        MessageSerialization::decode(encoded, decoded);
    } catch (const InvalidMessage &) {
        fuzz_check(!message.is_valid(), "a valid message's line is accepted", input);
        return 0;
    }
    fuzz_check(decoded.is_valid(), "decoded message is valid", input);
    if (message.is_valid()) {
        fuzz_check(decoded == message, "valid message reads back equal", input);
    }
    return 0;
}
