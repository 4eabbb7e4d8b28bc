// The line codec: turns a Message into one protocol line and back.
//
// A line is the type's keyword, then each argument after one space (names and values bare,
// quoted texts between double quotes, no escapes), then a newline; at most MAX_ENCODED_LENGTH
// bytes, newline included. The codec keeps no state and only reads tables built at static
// initialisation, so any thread may call it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "message.h"

// The codec's exception; what() is one of the fixed texts quoted below.
class InvalidMessage : public std::runtime_error {
  public:
    explicit InvalidMessage(const std::string &message);
};

namespace MessageSerialization {

// Longest line either side accepts, the final newline included.
constexpr std::size_t MAX_ENCODED_LENGTH = 1024;

// Replaces `encoded` with the line for `message`, writing the arguments its type's format names
// (later ones are ignored). Their content is not checked against the message's validity rule,
// only for the two bytes that would change how the line reads back. Checking each written
// argument in order, then the length, and leaving `encoded` unchanged, it throws:
//   InvalidMessage "Argument should not contain a newline" when a written argument holds one,
//     since it would split the request into two lines on the wire;
//   InvalidMessage "Argument should not begin with '\"'" when an argument written bare (a name
//     or a value) begins with a double quote, which the reader would take for quoted text;
//   InvalidMessage "Encoded message exceeds maximum length" for a line over the limit;
//   std::out_of_range when the message has fewer arguments than its format.
// Precondition (asserted): the type is one of the 19 enumerators.
void encode(const Message &message, std::string &encoded);

// Replaces `message` with the one read from the line `encoded`, which must end in its newline.
// Spaces separate tokens (runs count as one); an argument that begins with '"' is quoted text up
// to the next '"'. Throws InvalidMessage, checking in this order, and leaves `message` unchanged:
//   "Encoded message exceeds maximum length"    the line is over the limit
//   "Encoded message doesn't end in newline"    empty, or the last byte is not '\n'
//   "Encoded message is empty"                  nothing but spaces before the newline
//   "Argument should not begin with '\"'"       the keyword begins with a double quote
//   "Unknown message type <keyword>"            the keyword is not one of the 19
//   "Quoted text didn't end with '\"'"          a quoted argument has no closing quote
//   "Invalid arguments (number and/or format)"  the message read is not valid
// A carriage return before the newline is kept as part of the last token.
//
// Stack: the validity check walks each argument in a loop, so the stack a decode needs does not
// grow with the line. Decoding a valid line of 1024 bytes touches under 1 KiB of stack beyond
// what a thread that does nothing touches, about 5.2 KiB of its stack in all (optimised GCC 12
// build, x86-64; measured by bench/decode_stack), within the 16 KiB of PTHREAD_STACK_MIN.
void decode(const std::string &encoded, Message &message);

// True when message may go on the wire: it is valid, and encode writes its line, which decode
// reads back as message. For text that comes from elsewhere than a decoded line, such as a
// stored value. The line is written before the validity rule is applied, so an over-long
// argument is refused by its length before its bytes are read. Never throws but for memory
// exhaustion. Precondition: as for encode.
bool can_send(const Message &message);

}  // namespace MessageSerialization
