/*
 * Checks the one-line text form of messages through encode, decode and can_send, with tables of
 * cases and with random messages. Small helpers turn a call into either its result or the text of
 * the InvalidMessage it throws, which the tests compare word for word. The failure tables also
 * check that a refused call leaves its output argument as it was. The round trip test joins both
 * directions: a generated message is encoded, decoded, compared and encoded again. The last test
 * decodes on a thread with a small stack.
 */
#include "message_serialization.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using MessageSerialization::decode;
using MessageSerialization::encode;
using MessageSerialization::MAX_ENCODED_LENGTH;
using T = MessageType;

// These are compared with what() as whole strings, so a change of wording in the serializer fails
// the tests even if its behaviour stays the same.
const std::string TOO_LONG = "Encoded message exceeds maximum length";
const std::string NO_NEWLINE = "Encoded message doesn't end in newline";
const std::string EMPTY = "Encoded message is empty";
const std::string BEGINS_WITH_QUOTE = "Argument should not begin with '\"'";
// A prefix, trailing space included: decode adds the keyword as it read it, so the line "ok\n"
// gives "Unknown message type ok".
const std::string UNKNOWN = "Unknown message type ";
const std::string UNTERMINATED = "Quoted text didn't end with '\"'";
const std::string INVALID = "Invalid arguments (number and/or format)";
const std::string HAS_NEWLINE = "Argument should not contain a newline";

// The text of the InvalidMessage that `f` throws, or a note that it threw none.
template <typename F>
std::string invalid_message_text(F f) {
    // Other exceptions, such as the std::out_of_range that encode throws for a missing argument,
    // are not caught here and fail the running test.
    try {
        f();
    } catch (const InvalidMessage &e) {
        // The text is copied into the returned string while the exception that owns it still
        // exists.
        return e.what();
    }
    // This equals none of the expected texts, so a call that wrongly succeeds shows up as a
    // mismatch.
    return "(no InvalidMessage)";
}

// Drops whatever decode left in the message. Tests that check the output after a failure call
// invalid_message_text with a message of their own.
std::string decode_error(const std::string &line) {
    Message message;
    return invalid_message_text([&] { decode(line, message); });
}

std::string encode_error(const Message &message) {
    std::string encoded;
    return invalid_message_text([&] { encode(message, encoded); });
}

// An exception from encode passes through, so a refusal where a line is expected fails the test.
std::string encoded(const Message &message) {
    std::string line;
    encode(message, line);
    return line;
}

Message decoded(const std::string &line) {
    Message message;
    decode(line, message);
    return message;
}

// encode does not ask whether the message is valid: the default message is written as NONE, a line
// that decode refuses. The type decides how many arguments go out and whether they stand between
// quotes.
TEST(Encode, WritesKeywordAndArgumentsInTheirForms) {
    struct Case {
        Message message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{T::GET, {"accounts", "balance"}}, "GET accounts balance\n"},
        {{T::ERROR, {"no such table"}}, "ERROR \"no such table\"\n"},
        {{T::TOP, {}}, "TOP\n"},
        {Message(), "NONE\n"},
        {{T::FAILED, {""}}, "FAILED \"\"\n"},
        // Only a leading double quote changes how a bare argument reads back.
        {{T::PUSH, {"a\"b"}}, "PUSH a\"b\n"},
        {{T::DATA, {"x\""}}, "DATA x\"\n"},
        // No content check: what the message holds is written.
        {{T::LOGIN, {"a b"}}, "LOGIN a b\n"},
        {{T::SET, {"t1", "k1\r"}}, "SET t1 k1\r\n"},
        // Arguments past the format are not written, so their content does not matter.
        {{T::TOP, {"x"}}, "TOP\n"},
        {{T::DATA, {"1", "a\nb"}}, "DATA 1\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encoded(c.message), c.line);
    }
    // The sizes add up as 3 + 1 + 8 + 1 + 7 + 1 = 21 here, and as 5 + 1 + 13 + 2 quotes + 1 = 22
    // for the quoted text below.
    EXPECT_EQ(encoded({T::GET, {"accounts", "balance"}}).size(), 21u);
    EXPECT_EQ(encoded({T::ERROR, {"no such table"}}).size(), 22u);
}

// The output starts with known text that must survive the exception, so a caller can keep using
// its string after a refusal.
TEST(Encode, FailuresLeaveOutputUnchanged) {
    struct Case {
        const char *name;
        Message message;
        std::string error;  // empty: std::out_of_range
    };
    // One case breaks two rules at once: "PUSH " takes 5 bytes, the value 1101 and the newline 1,
    // which makes 1107, and still the quote is what gets reported.
    const std::vector<Case> cases = {
        {"newline in name", {T::LOGIN, {"a\nb"}}, HAS_NEWLINE},
        {"newline smuggling a request", {T::PUSH, {"1\nCOMMIT"}}, HAS_NEWLINE},
        {"newline in quoted text", {T::ERROR, {"oops\n"}}, HAS_NEWLINE},
        {"newline in second argument", {T::SET, {"t1", "\n"}}, HAS_NEWLINE},
        {"value in quotes", {T::PUSH, {"\"abc\""}}, BEGINS_WITH_QUOTE},
        {"value opening a quote", {T::PUSH, {"\"abc"}}, BEGINS_WITH_QUOTE},
        {"value of two quotes", {T::DATA, {"\"\""}}, BEGINS_WITH_QUOTE},
        {"value with a second quote inside", {T::PUSH, {"\"a\"b"}}, BEGINS_WITH_QUOTE},
        {"username beginning with quote", {T::LOGIN, {"\"u1"}}, BEGINS_WITH_QUOTE},
        {"key beginning with quote", {T::SET, {"t1", "\"k1"}}, BEGINS_WITH_QUOTE},
        {"quote checked before length",
         {T::PUSH, {"\"" + std::string(1100, 'v')}},
         BEGINS_WITH_QUOTE},
        {"1018-byte username", {T::LOGIN, {std::string(1018, 'a')}}, TOO_LONG},
        {"missing key", {T::GET, {"t1"}}, ""},
        {"missing text", {T::FAILED, {}}, ""},
    };
    for (const Case &c : cases) {
        std::string line = "unchanged";
        if (c.error.empty()) {
            // This needs its own check because std::out_of_range would escape
            // invalid_message_text.
            EXPECT_THROW(encode(c.message, line), std::out_of_range) << c.name;
        } else {
            EXPECT_EQ(invalid_message_text([&] { encode(c.message, line); }), c.error) << c.name;
        }
        EXPECT_EQ(line, "unchanged") << c.name;
    }
}

// "LOGIN " takes 6 bytes and the newline 1, so 1017 letters give 1024, which is still allowed, and
// 1018 give 1025.
TEST(Encode, LengthLimitCountsTheNewline) {
    EXPECT_EQ(encoded({T::LOGIN, {std::string(1017, 'a')}}).size(), MAX_ENCODED_LENGTH);
    EXPECT_EQ(encode_error({T::LOGIN, {std::string(1018, 'a')}}), TOO_LONG);
    // The quotes count too: 9 bytes of keyword, space, quotes and newline.
    EXPECT_EQ(encoded({T::ERROR, {std::string(1015, ' ')}}).size(), MAX_ENCODED_LENGTH);
    EXPECT_EQ(encode_error({T::ERROR, {std::string(1016, ' ')}}), TOO_LONG);
}

// The old text is longer than the new line, so writing over it without shortening it would leave a
// tail behind "OK\n".
TEST(Encode, ReplacesPreviousContents) {
    std::string line = "previous contents that are longer";
    encode({T::OK, {}}, line);
    EXPECT_EQ(line, "OK\n");
}

// decode checks in stages: length, final newline, presence of a keyword, a quote at its start,
// known type, closing quotes, and last the number and form of the arguments. Lines that break two
// rules fix this order: 1025 bytes without a newline are too long, and BAD with an open quote is
// an unknown type.
TEST(Decode, EveryFailureInItsOrder) {
    struct Case {
        const char *name;
        std::string line;
        std::string error;
    };
    // Only the space separates, so a tab or carriage return stays in the token it touches: GET,
    // tab, t1 is one unknown keyword. A closing quote ends its argument by itself, so "x"y counts
    // as two arguments where PUSH takes one.
    const std::vector<Case> cases = {
        {"1025 bytes, no newline", std::string(1025, 'a'), TOO_LONG},
        {"1025 bytes, valid shape", "LOGIN " + std::string(1018, 'a') + "\n", TOO_LONG},
        {"empty string", "", NO_NEWLINE},
        {"no newline", "OK", NO_NEWLINE},
        {"newline not last", "OK\n ", NO_NEWLINE},
        {"lone newline", "\n", EMPTY},
        {"only spaces", "   \n", EMPTY},
        {"keyword begins with quote", "\"OK\"\n", BEGINS_WITH_QUOTE},
        {"lone quote after spaces", "  \"\n", BEGINS_WITH_QUOTE},
        {"lower case keyword", "ok\n", UNKNOWN + "ok"},
        {"carriage return kept in keyword", "OK\r\n", UNKNOWN + "OK\r"},
        {"tab after keyword", "GET\tt1 k1\n", UNKNOWN + "GET\tt1"},
        {"unknown type before bad quote", "BAD \"x\n", UNKNOWN + "BAD"},
        {"unterminated quote", "FAILED \"oops\n", UNTERMINATED},
        {"unterminated second argument", "SET \"t1\" \"k1\n", UNTERMINATED},
        {"value beginning with quote", "PUSH \"x\n", UNTERMINATED},
        {"bad quote before validity", "NONE \"x\n", UNTERMINATED},
        {"NONE", "NONE\n", INVALID},
        {"carriage return kept in key", "GET t1 k1\r\n", INVALID},
        {"carriage return kept in value", "PUSH 5\r\n", INVALID},
        {"carriage return after quoted text", "FAILED \"x\"\r\n", INVALID},
        {"tab is no separator", "DATA 1\t2\n", INVALID},
        {"quoted value with space", "PUSH \"a b\"\n", INVALID},
        {"username with space reads as two", "LOGIN a b\n", INVALID},
        {"quoted value then bare rest", "PUSH \"x\"y\n", INVALID},
        {"argument where none allowed", "TOP x\n", INVALID},
        {"missing key", "GET t1\n", INVALID},
        {"missing value", "PUSH\n", INVALID},
        {"one-character name", "LOGIN a\n", INVALID},
    };
    for (const Case &c : cases) {
        // The message starts filled, so a write to its type or arguments before the failure would
        // show in the comparison.
        Message message(T::DATA, {"kept"});
        EXPECT_EQ(invalid_message_text([&] { decode(c.line, message); }), c.error) << c.name;
        EXPECT_EQ(message, Message(T::DATA, {"kept"})) << c.name;
    }
}

// Spaces around tokens are dropped, and the message holds a quoted argument without its quotes.
// Several spellings thus lead to one message, and encoding it gives a single form: names and
// values bare, texts quoted.
TEST(Decode, AcceptsBareQuotedAndSpacedForms) {
    struct Case {
        const char *name;
        std::string line;
        Message message;
        std::string reencoded;  // the writer's form of the line
    };
    const std::vector<Case> cases = {
        {"writer's form", "GET t1 k1\n", {T::GET, {"t1", "k1"}}, "GET t1 k1\n"},
        {"extra spaces", "  GET   t1  k1   \n", {T::GET, {"t1", "k1"}}, "GET t1 k1\n"},
        {"trailing spaces", "TOP   \n", {T::TOP, {}}, "TOP\n"},
        {"adjacent quoted", "SET \"t1\"\"k1\"\n", {T::SET, {"t1", "k1"}}, "SET t1 k1\n"},
        {"quoted name", "LOGIN \"ab\"\n", {T::LOGIN, {"ab"}}, "LOGIN ab\n"},
        {"quoted value", "PUSH \"-12\"\n", {T::PUSH, {"-12"}}, "PUSH -12\n"},
        {"bare text", "ERROR oops\n", {T::ERROR, {"oops"}}, "ERROR \"oops\"\n"},
        {"bare text keeps carriage return",
         "ERROR oops\r\n",
         {T::ERROR, {"oops\r"}},
         "ERROR \"oops\r\"\n"},
        {"empty text", "FAILED \"\"\n", {T::FAILED, {""}}, "FAILED \"\"\n"},
        {"text with spaces",
         "ERROR \"no such table\"\n",
         {T::ERROR, {"no such table"}},
         "ERROR \"no such table\"\n"},
        {"quote inside bare value", "PUSH a\"b\n", {T::PUSH, {"a\"b"}}, "PUSH a\"b\n"},
        {"high bytes", "DATA \x80\xff\n", {T::DATA, {"\x80\xff"}}, "DATA \x80\xff\n"},
    };
    for (const Case &c : cases) {
        // Two arguments are present beforehand: a decode that appended instead of replacing would
        // leave them in front of the new ones.
        Message message(T::LOGIN, {"previous", "arguments"});
        decode(c.line, message);
        EXPECT_EQ(message, c.message) << c.name;
        EXPECT_EQ(encoded(message), c.reencoded) << c.name;
    }
}

TEST(Decode, LengthLimitCountsTheNewline) {
    const std::string longest = "LOGIN " + std::string(1017, 'a') + "\n";
    ASSERT_EQ(longest.size(), MAX_ENCODED_LENGTH);
    EXPECT_EQ(decoded(longest), Message(T::LOGIN, {std::string(1017, 'a')}));
    EXPECT_EQ(decode_error("LOGIN " + std::string(1018, 'a') + "\n"), TOO_LONG);

    // A bare text that fills the line gains two quotes when written back.
    for (std::size_t size : {MAX_ENCODED_LENGTH - 1, MAX_ENCODED_LENGTH}) {
        // "ERROR " and the newline take 7 bytes, so the line read has exactly `size` bytes.
        // Written back, 1023 becomes 1025 and 1024 becomes 1026, so a line that decode accepts may
        // hold a message that encode refuses.
        const Message text = decoded("ERROR " + std::string(size - 7, 'x') + "\n");
        EXPECT_EQ(encode_error(text), TOO_LONG) << size;
    }
}

// Generates valid messages with random roles, including long ones near the limit.
class MessageGenerator {
  public:
    // Chooses each argument by the role sets of the type, so the result is valid, though encode
    // may still refuse it for its length or a leading quote. NONE must stay off the list: it has
    // no entry in NUM_ARGS, and at() would throw.
    Message next() {
        static const std::vector<T> types = {
            T::LOGIN, T::CREATE, T::PUSH,  T::POP,    T::TOP, T::SET, T::GET,    T::ADD,   T::SUB,
            T::MUL,   T::DIV,    T::BEGIN, T::COMMIT, T::BYE, T::OK,  T::FAILED, T::ERROR, T::DATA,
        };
        Message message(types[pick(types.size())], {});
        const T type = message.get_message_type();
        for (uint32_t k = 0; k < NUM_ARGS.at(type); ++k) {
            if (HAS_VALUE.count(type)) {
                message.add_argument(value());
            } else if (HAS_QUOTED_TEXT.count(type)) {
                message.add_argument(text());
            } else {
                message.add_argument(identifier());
            }
        }
        return message;
    }

  private:
    // Both bounds of the distribution are inclusive, hence n - 1. n must not be 0, since the
    // subtraction would wrap to the largest size_t.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random);
    }

    // Mostly short, sometimes long enough to pass the limit.
    std::size_t length() { return pick(4) == 0 ? 900 + pick(200) : 1 + pick(20); }

    std::string from(const std::string &alphabet, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) {
            s += alphabet[pick(alphabet.size())];
        }
        return s;
    }

    // The first letter is followed by at least one more character, because a name of one character
    // is not valid.
    std::string identifier() {
        static const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        return from(letters, 1) + from(letters + "_0123456789", length());
    }

    // Any byte that is not white space, a double quote in first place included: one in
    // twenty values begins with one, which encode refuses.
    std::string value() {
        // With the six white space bytes left out, 250 remain, the double quote among them, so the
        // ordinary first byte can be a quote as well. A length of 1 leaves nothing to add after
        // it.
        static const std::string bytes = all_bytes_but(" \t\n\v\f\r");
        return (pick(20) == 0 ? "\"" : from(bytes, 1)) + from(bytes, length() - 1);
    }

    // Anything but a double quote, and no newline, which encode refuses.
    std::string text() {
        static const std::string bytes = all_bytes_but("\"\n");
        return pick(10) == 0 ? "" : from(bytes, length());
    }

    // The counter is an int because one of eight bits would wrap after 255 and the loop would not
    // end. The NUL byte is kept, as neither caller excludes it.
    static std::string all_bytes_but(const std::string &excluded) {
        std::string bytes;
        for (int b = 0; b <= 0xFF; ++b) {
            if (excluded.find(static_cast<char>(b)) == std::string::npos) {
                bytes += static_cast<char>(b);
            }
        }
        return bytes;
    }

    // The fixed seed lets a failure come back on the next run. The standard leaves the algorithm
    // of the distribution open, so another standard library may draw other messages.
    std::mt19937 m_random{20261222};
};

TEST(RoundTrip, DecodeOfEncodeAndEncodeOfDecode) {
    MessageGenerator generator;
    int fitted = 0;
    int too_long = 0;
    int leading_quote = 0;
    for (int n = 0; n < 3000; ++n) {
        const Message message = generator.next();
        // This must hold before front() is called below, which needs a value that is not empty. It
        // also leaves length and a leading quote as the only reasons for a refusal.
        ASSERT_TRUE(message.is_valid()) << n;
        // Only a value can begin with a double quote: names begin with a letter and texts are
        // written between quotes.
        const bool quote_first =
            HAS_VALUE.count(message.get_message_type()) && message.fetch_datum().front() == '"';
        std::string line;
        try {
            encode(message, line);
        } catch (const InvalidMessage &e) {
            // A value that is too long and also begins with a quote must report the quote, in
            // keeping with the order of checks in encode.
            EXPECT_EQ(e.what(), quote_first ? BEGINS_WITH_QUOTE : TOO_LONG) << n;
            EXPECT_FALSE(MessageSerialization::can_send(message)) << n;
            // The conditional yields one of the two variables itself, so the increment reaches the
            // counter.
            ++(quote_first ? leading_quote : too_long);
            continue;
        }
        EXPECT_FALSE(quote_first) << n << ": " << line;
        EXPECT_TRUE(MessageSerialization::can_send(message)) << n << ": " << line;
        ++fitted;
        ASSERT_LE(line.size(), MAX_ENCODED_LENGTH);
        const Message read = decoded(line);
        EXPECT_EQ(read, message) << n << ": " << line;
        // The line is in the writer's form, so writing what was read gives the same bytes.
        EXPECT_EQ(encoded(read), line) << n;
    }
    // Both sides of the limit, and values with a leading quote, were exercised.
    EXPECT_GT(fitted, 2000);
    EXPECT_GT(too_long, 50);
    EXPECT_GT(leading_quote, 10);
}

// Text from elsewhere than the wire, as a store returns it: only what a peer would read back
// whole may go out.
TEST(CanSend, TakesOnlyWhatAPeerReadsBackWhole) {
    struct Case {
        const char *name;
        Message message;
        bool sendable;
    };
    // The explicit length keeps the NUL byte, where a conversion from the plain literal would stop
    // after "a".
    const std::string odd_bytes("a\0\x01\"\x7f\xff", 6);
    // can_send asks for more than encode does: DATA with "a b" could be written, but would read
    // back as two arguments. A missing key gives false where encode throws. The longest lines are
    // 5 + 1018 + 1 and 4 + 501 + 1 + 517 + 1 bytes, both 1024.
    const std::vector<Case> cases = {
        {"value", {T::DATA, {"v1"}}, true},
        {"value of any byte but white space", {T::DATA, {odd_bytes}}, true},
        {"longest value", {T::DATA, {std::string(1018, 'v')}}, true},
        {"value one byte too long", {T::DATA, {std::string(1019, 'v')}}, false},
        // Refused by its length before its bytes are read.
        {"value of a mebibyte", {T::DATA, {std::string(1 << 20, 'v')}}, false},
        {"value with a newline", {T::DATA, {"a\nb"}}, false},
        {"value with a leading quote", {T::DATA, {"\"v"}}, false},
        {"value with a space", {T::DATA, {"a b"}}, false},
        {"value with a tab", {T::DATA, {"a\tb"}}, false},
        {"value ending in a carriage return", {T::DATA, {"v\r"}}, false},
        {"empty value", {T::DATA, {""}}, false},
        {"table and key", {T::GET, {"t1", "k1"}}, true},
        {"table and key of the longest line",
         {T::GET, {"t" + std::string(500, 'a'), "k" + std::string(516, 'b')}},
         true},
        {"table and key one byte too long",
         {T::GET, {"t" + std::string(500, 'a'), "k" + std::string(517, 'b')}},
         false},
        {"key with a newline", {T::GET, {"t1", "k\n1"}}, false},
        {"key that is no name", {T::GET, {"t1", "1k"}}, false},
        {"empty key", {T::GET, {"t1", ""}}, false},
        {"table name with a space", {T::CREATE, {"t 1"}}, false},
        {"missing key", {T::GET, {"t1"}}, false},
        {"text with a newline", {T::FAILED, {"a\nb"}}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MessageSerialization::can_send(c.message), c.sendable) << c.name;
    }
}

// A decode on a thread of its own, for the stack it needs.
struct StackDecode {
    // Borrowed: the string must outlive the thread.
    const std::string *line;
    // Written by the thread and read after the join, which orders the two accesses without a lock.
    bool valid = false;
};

void *decode_on_thread(void *argument) {
    auto *run = static_cast<StackDecode *>(argument);
    Message message;
    // An exception that left a thread's start function would end the process, so a refused line is
    // recorded as not valid instead.
    try {
        decode(*run->line, message);
        run->valid = message.is_valid();
    } catch (const InvalidMessage &) {
        run->valid = false;
    }
    return nullptr;
}

// Decodes `line` on a thread with a stack of `stack_size` bytes; true when it read a valid
// message. A stack too small for the decode ends the process with SIGSEGV.
bool decodes_on_stack_of(const std::string &line, std::size_t stack_size) {
    // The thread writes into this local variable, so once it has started, the function must not
    // return before the join.
    StackDecode run{&line};
    pthread_attr_t attributes;
    // pthreads are used directly because std::thread has no way to set a stack size.
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    pthread_t thread;
    const int code = pthread_create(&thread, &attributes, decode_on_thread, &run);
    // The attributes are needed only for the creation; destroying them does not affect the running
    // thread.
    pthread_attr_destroy(&attributes);
    // No thread was started, so there is nothing to join, and the caller sees the same false as
    // for a refused line.
    if (code != 0) {
        return false;
    }
    pthread_join(thread, nullptr);
    return run.valid;
}

// Thread pools often give their threads 256 KiB, and musl's default is less; a library user's
// thread must be able to read the longest line of every argument role there. Each line runs in
// a child process so that a crash fails only its own case.
TEST(Decode, LongestLinesFitAThreadStackOf256KiB) {
    struct Case {
        const char *name;
        std::string line;
    };
    // Each line must have exactly 1024 bytes, so a change to one part has to be balanced in
    // another: the last is 3 + 1 + 501 + 1 + 517 + 1.
    const std::vector<Case> cases = {
        {"value", "PUSH " + std::string(1018, 'v') + "\n"},
        {"quoted text with spaces", "ERROR \"" + std::string(1015, ' ') + "\"\n"},
        {"quoted text of letters", "FAILED \"" + std::string(1014, 'q') + "\"\n"},
        {"username", "LOGIN u" + std::string(1016, '_') + "\n"},
        {"table and key", "SET t" + std::string(500, 'a') + " k" + std::string(516, '9') + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.line.size(), MAX_ENCODED_LENGTH);
        // The exit status carries the result: 0 for a valid message, 1 for a refused line or a
        // thread that did not start. Death by a signal is no normal exit and fails as well. _exit
        // skips the exit handlers that the child inherits from the test process.
        EXPECT_EXIT(_exit(decodes_on_stack_of(c.line, std::size_t{256} << 10) ? 0 : 1),
                    ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
