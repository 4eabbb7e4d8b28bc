// Helpers shared by the message fuzzers: a stand-alone model of the writer's line for a message,
// and a check that stops the fuzzer with the input that broke a property.
#pragma once

#include <string>
#include <vector>

#include "message.h"

// Stops the process (a libFuzzer finding) when `ok` is false, naming the property and showing
// `input` with unprintable bytes escaped.
void fuzz_check(bool ok, const char *property, const std::string &input);

// Every argument the message holds, in order.
std::vector<std::string> arguments_of(const Message &message);

// The argument formats of the type ('i' name, 'v' value, 'q' quoted text), one letter per
// argument, written out here independently of the codec's own tables.
std::string format_of(MessageType type);

// The line the writer should produce: keyword, then each argument that the format names after one
// space, quoted texts between double quotes, and a newline. No length limit is applied.
// Precondition: the message holds at least as many arguments as its format has letters.
std::string writer_form(const Message &message);

// True when an argument that the format writes bare (a name or a value) begins with a double
// quote, which the reader would take for the start of quoted text. Arguments past the format
// do not count.
bool bare_argument_begins_with_quote(const Message &message);
