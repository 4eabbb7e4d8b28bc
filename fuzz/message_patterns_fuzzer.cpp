// Holds the validity check's matchers to the compiled patterns they stand for: on arbitrary
// bytes, each matcher accepts a text exactly when its regular expression matches it whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "detail/message_patterns.h"
#include "fuzz_message.h"
#include "message_serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // No line carries a longer argument, and the reference's matcher recurses once per byte:
    // beyond this, under the sanitizers, it would outgrow the main thread's stack.
    if (size > MessageSerialization::MAX_ENCODED_LENGTH) {
        return 0;
    }
    using namespace message_patterns;
    const std::string text(reinterpret_cast<const char *>(data), size);
    fuzz_check(is_identifier(text) == std::regex_match(text, IDENTIFIER_REGEX),
               "identifier matcher agrees with its pattern", text);
    fuzz_check(is_value(text) == std::regex_match(text, VALUE_REGEX),
               "value matcher agrees with its pattern", text);
    fuzz_check(is_quoted_text(text) == std::regex_match(text, QUOTED_TEXT_REGEX),
               "quoted-text matcher agrees with its pattern", text);
    return 0;
}
