// The three patterns an argument of a message must match, internal to the library and not
// installed: the compiled regular expressions that define them, and the matchers that the
// validity check runs instead.
//
// The regular expressions are the reference: std::regex matches a repetition such as \S+ by a
// recursive walk, a stack frame per byte, so matching a long argument needs a deep stack (about
// 480 KiB for a 1 KiB value in the optimised build). The matchers accept exactly the strings their pattern matches
// whole, in a loop over the bytes with a fixed frame; the message tests and a fuzz target prove
// them against the regular expressions.
//
// Everything here is built at static initialisation and only read afterwards, so any number of
// threads may match at once.
#pragma once

#include <string_view>

#include "classic_byte_traits.h"

namespace message_patterns {

using ClassicRegex = std::basic_regex<char, ClassicByteTraits>;

// "[A-Za-z][_A-Za-z0-9]+": a username, table name or key.
extern const ClassicRegex IDENTIFIER_REGEX;
// "\S+": a value.
extern const ClassicRegex VALUE_REGEX;
// "[^\"]*": a quoted text.
extern const ClassicRegex QUOTED_TEXT_REGEX;

// True when IDENTIFIER_REGEX matches the whole text: an ASCII letter, then one or more ASCII
// letters, digits or underscores.
bool is_identifier(std::string_view text);
// True when VALUE_REGEX matches the whole text: one or more bytes, none of them white space of
// the classic locale (space, \t, \n, \v, \f, \r).
bool is_value(std::string_view text);
// True when QUOTED_TEXT_REGEX matches the whole text: no double quote; the empty text matches.
bool is_quoted_text(std::string_view text);

}  // namespace message_patterns
