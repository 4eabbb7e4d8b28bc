/*
 * Checks what makes a Message valid, how its accessors fail and how it copies and compares, and
 * then the pattern code beneath the validity check. That second part is a chain: ClassicByteTraits
 * is compared with the standard regex traits, and the regular expressions compiled with it then
 * serve as the reference for the hand-written matchers. Both pattern comparisons run over the same
 * texts, which hold every string of up to two bytes and a fixed set of longer ones.
 */
#include "message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include "detail/classic_byte_traits.h"
#include "detail/message_patterns.h"

namespace {

using T = MessageType;

// Built from a count and a char, so byte(0) is a string of one NUL byte and not an empty one.
std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

// Builds a message of `type` with `count` copies of an argument that fits every role.
Message with_fitting_arguments(MessageType type, uint32_t count) {
    // "ab" is a name of the least length allowed, and it holds neither white space nor a quote, so
    // only the count can make the message invalid.
    Message message(type, {});
    for (uint32_t k = 0; k < count; ++k) {
        message.add_argument("ab");
    }
    return message;
}

// Walks the numeric values from 0 up to DATA, so a type placed after DATA would not be covered.
// For GET, which takes two arguments, two are valid while three and one are not.
TEST(MessageValidity, CountMustEqualTheTypesEntry) {
    for (uint32_t value = 0; value <= static_cast<uint32_t>(T::DATA); ++value) {
        const auto type = static_cast<MessageType>(value);
        const auto entry = NUM_ARGS.find(type);
        SCOPED_TRACE("type " + std::to_string(value));
        if (entry == NUM_ARGS.end()) {
            // NONE is the one type allowed to lack an entry, so a type forgotten in NUM_ARGS fails
            // here.
            ASSERT_EQ(type, T::NONE);
            EXPECT_FALSE(with_fitting_arguments(type, 0).is_valid());
            EXPECT_FALSE(with_fitting_arguments(type, 1).is_valid());
            continue;
        }
        const uint32_t count = entry->second;
        EXPECT_TRUE(with_fitting_arguments(type, count).is_valid());
        EXPECT_FALSE(with_fitting_arguments(type, count + 1).is_valid());
        // count is unsigned: without this test, 0 - 1 would wrap and ask for about four billion
        // arguments.
        if (count > 0) {
            EXPECT_FALSE(with_fitting_arguments(type, count - 1).is_valid());
        }
    }
    EXPECT_FALSE(Message().is_valid());
}

// An argument must fit its pattern from end to end, so one trailing newline spoils a name.
// Validity is not the same as being writable: a value that begins with a quote is valid here,
// though encode refuses it.
TEST(MessageValidity, ArgumentRules) {
    struct Case {
        const char *name;
        Message message;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"two-character name", {T::LOGIN, {"ab"}}, true},
        {"one-character name", {T::LOGIN, {"a"}}, false},
        {"underscore and digit after letter", {T::LOGIN, {"a_1"}}, true},
        {"name begins with underscore", {T::LOGIN, {"_ab"}}, false},
        {"name begins with digit", {T::LOGIN, {"1ab"}}, false},
        {"name with hyphen", {T::LOGIN, {"ab-c"}}, false},
        {"name with trailing newline", {T::LOGIN, {"ab\n"}}, false},
        {"name with trailing carriage return", {T::LOGIN, {"ab\r"}}, false},
        {"name with space", {T::LOGIN, {"ab c"}}, false},
        {"empty name", {T::LOGIN, {""}}, false},
        {"table name", {T::CREATE, {"t1"}}, true},
        {"short table name", {T::CREATE, {"t"}}, false},
        {"SET table and key", {T::SET, {"t1", "k1"}}, true},
        {"GET table and key", {T::GET, {"t1", "k1"}}, true},
        {"GET bad table", {T::GET, {"1t", "k1"}}, false},
        {"GET bad key", {T::GET, {"t1", "k"}}, false},
        {"GET key with space", {T::GET, {"t1", "k 1"}}, false},
        {"negative value", {T::PUSH, {"-12"}}, true},
        {"DATA value", {T::DATA, {"-12"}}, true},
        {"empty value", {T::PUSH, {""}}, false},
        {"value with space", {T::PUSH, {"1 2"}}, false},
        {"value with tab", {T::DATA, {"1\t2"}}, false},
        {"value with newline", {T::PUSH, {"1\n"}}, false},
        {"value with vertical tab", {T::PUSH, {"1\v"}}, false},
        {"value with form feed", {T::PUSH, {"1\f"}}, false},
        {"value with carriage return", {T::PUSH, {"1\r"}}, false},
        {"value begins with quote", {T::PUSH, {"\"x"}}, true},
        {"value contains quote", {T::DATA, {"a\"b"}}, true},
        {"value with NUL byte", {T::PUSH, {std::string("a\0b", 3)}}, true},
        {"empty quoted text", {T::FAILED, {""}}, true},
        {"quoted text of spaces", {T::ERROR, {"   "}}, true},
        {"quoted text with tab and CR", {T::ERROR, {"no\tsuch\rtable"}}, true},
        {"quoted text with quote", {T::FAILED, {"a\"b"}}, false},
        {"quoted text is a quote", {T::ERROR, {"\""}}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.message.is_valid(), c.valid) << c.name;
    }
}

// Names admit ASCII letters only; values and quoted texts take high bytes as ordinary bytes.
TEST(MessageValidity, HighBytesFitValuesButNotNames) {
    for (int b = 0x80; b <= 0xFF; ++b) {
        SCOPED_TRACE("byte " + std::to_string(b));
        EXPECT_TRUE(Message(T::PUSH, {byte(b)}).is_valid());
        EXPECT_TRUE(Message(T::DATA, {"1" + byte(b) + "2"}).is_valid());
        EXPECT_TRUE(Message(T::ERROR, {" " + byte(b)}).is_valid());
        // Both names would be valid with a letter in place of the high byte, so the refusal comes
        // from that byte and not from the length.
        EXPECT_FALSE(Message(T::LOGIN, {byte(b) + "ab"}).is_valid());
        EXPECT_FALSE(Message(T::GET, {"t1", "k" + byte(b)}).is_valid());
    }
}

// Changing the type leaves the arguments alone, so validity depends on the new type: TOP takes
// none and rejects the "ab" left from LOGIN, while DATA takes a value just as PUSH does.
TEST(MessageValidity, SetMessageTypeKeepsArguments) {
    Message login(T::LOGIN, {"ab"});
    login.set_message_type(T::TOP);
    EXPECT_FALSE(login.is_valid());
    EXPECT_EQ(login.get_argument(0), "ab");

    Message push(T::PUSH, {"7"});
    push.set_message_type(T::DATA);
    EXPECT_TRUE(push.is_valid());
    EXPECT_EQ(push.fetch_datum(), "7");
}

TEST(MessageAccessors, ReadTheirPositions) {
    const Message get(T::GET, {"t1", "k1"});
    EXPECT_EQ(get.get_message_type(), T::GET);
    EXPECT_EQ(get.get_table(), "t1");
    EXPECT_EQ(get.get_key(), "k1");
    EXPECT_EQ(Message(T::LOGIN, {"me"}).get_username(), "me");
    EXPECT_EQ(Message(T::DATA, {"42"}).fetch_datum(), "42");
    EXPECT_EQ(Message(T::FAILED, {"no"}).get_quoted_text(), "no");
    EXPECT_EQ(Message().get_message_type(), T::NONE);
}

// Here the type has the role but the argument is absent, which can be caught as an exception.
// Asking for a role that the type lacks ends the process instead, as the next test shows.
TEST(MessageAccessors, MissingArgumentThrowsOutOfRange) {
    EXPECT_THROW(Message().get_argument(0), std::out_of_range);
    const Message set(T::SET, {"t1"});
    EXPECT_FALSE(set.is_valid());
    EXPECT_THROW(set.get_key(), std::out_of_range);
    EXPECT_THROW(Message(T::DATA, {}).fetch_datum(), std::out_of_range);
    EXPECT_EQ(set.get_argument(0), "t1");
}

// The role preconditions are assertions that must stay active in every build.
TEST(MessageAccessorsDeathTest, WrongTypeAborts) {
    // Two arguments are present, so the aborts below can only come from the type. The second
    // parameter of EXPECT_DEATH is matched against the error output, which has to name the failed
    // assertion's role set.
    const Message ok(T::OK, {"a1", "b1"});
    EXPECT_DEATH(ok.get_username(), "HAS_USERNAME");
    EXPECT_DEATH(ok.get_table(), "HAS_TABLE");
    EXPECT_DEATH(ok.get_key(), "HAS_KEY");
    EXPECT_DEATH(ok.fetch_datum(), "HAS_VALUE");
    EXPECT_DEATH(ok.get_quoted_text(), "HAS_QUOTED_TEXT");
    EXPECT_DEATH(Message(T::LOGIN, {"t1"}).get_table(), "HAS_TABLE");
}

TEST(MessageValue, CopiesAreIndependent) {
    const Message original(T::PUSH, {"1"});
    Message copy = original;
    copy.add_argument("2");
    EXPECT_THROW(original.get_argument(1), std::out_of_range);
    EXPECT_EQ(copy.get_argument(1), "2");
    EXPECT_NE(copy, original);

    Message assigned;
    assigned = original;
    assigned.set_message_type(T::DATA);
    EXPECT_EQ(original.get_message_type(), T::PUSH);

    // An assignment that cleared its target before copying would lose the arguments here, as
    // source and target are the same object.
    Message self(T::SET, {"t1", "k1"});
    const Message &alias = self;
    self = alias;
    EXPECT_EQ(self, Message(T::SET, {"t1", "k1"}));
}

TEST(MessageValue, EqualityComparesTypeAndArgumentsInOrder) {
    EXPECT_EQ(Message(T::GET, {"t1", "k1"}), Message(T::GET, {"t1", "k1"}));
    EXPECT_NE(Message(T::GET, {"t1", "k1"}), Message(T::SET, {"t1", "k1"}));
    EXPECT_NE(Message(T::GET, {"t1", "k1"}), Message(T::GET, {"k1", "t1"}));
    EXPECT_NE(Message(T::GET, {"t1"}), Message(T::GET, {"t1", "k1"}));
}

// The message patterns compile with ClassicByteTraits; it must answer exactly as the standard
// traits do in the classic locale, which a process that never changes its locale runs in.

std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        // Room for the backslash, the x, two digits and the closing NUL.
        char hex[5];
        // Without the cast, a negative char would be widened with its sign, and 0x80 would print
        // as ffffff80 cut to the buffer's size.
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
        out += hex;
    }
    return out;
}

// Longer arguments: the message cases, boundary bytes and every byte in one string.
std::vector<std::string> longer_arguments() {
    // Every text in this function has at least three bytes. The matcher test counts matches of two
    // bytes, and a two-byte text here would be counted a second time.
    std::vector<std::string> texts = {"a_1",   "ab-c",  "-12", "1 2", "a\"b", "no\tsuch\rtable",
                                      "Zz09_", "t1\xff"};
    texts.push_back(std::string(1023, 'a'));
    texts.push_back(std::string(1023, ' '));
    std::string every_byte;
    for (int b = 0; b <= 0xFF; ++b) {
        every_byte += byte(b);
    }
    texts.push_back(every_byte);
    texts.push_back(std::string(every_byte.rbegin(), every_byte.rend()));
    texts.push_back("ab" + every_byte);
    // Every byte in a long name at its second, a middle and its last position, where a matcher
    // that tests many bytes at once handles the head, the body and the tail of its loop.
    for (int b = 0; b <= 0xFF; ++b) {
        // The other 39 characters are all valid in a name, so the byte put in decides alone
        // whether the text matches.
        for (const size_t at : {1, 20, 39}) {
            std::string text(40, 'x');
            text[at] = static_cast<char>(b);
            texts.push_back(text);
        }
    }
    // Deterministic mixes of the bytes where the classes of the patterns begin and end.
    const std::string edges("\0\t\n\v\f\r \"/09:@AZ[_`az{\x7f\x80\xff", 24);
    unsigned state = 1;
    for (int k = 0; k < 2000; ++k) {
        std::string text;
        const int size = 3 + k % 10;
        for (int i = 0; i < size; ++i) {
            // Unsigned arithmetic wraps without undefined behaviour, so the sequence is the same
            // on each run. The state carries over from one text to the next, which keeps the texts
            // different.
            state = state * 1103515245U + 12345U;
            // The low bits of such a generator repeat after short periods, so the higher ones are
            // used. The first state is 1103527590, which shifted gives 16838, and 16838 % 24 = 14
            // picks 'Z'.
            text += edges[(state >> 16) % edges.size()];
        }
        texts.push_back(text);
    }
    return texts;
}

// Every text of up to two bytes, then the longer arguments.
std::vector<std::string> texts_to_match() {
    // The empty string, 256 single bytes and 65536 pairs come first, 65793 texts in all.
    std::vector<std::string> texts = {""};
    for (int a = 0; a <= 0xFF; ++a) {
        texts.push_back(byte(a));
        for (int b = 0; b <= 0xFF; ++b) {
            texts.push_back(byte(a) + byte(b));
        }
    }
    for (const std::string &text : longer_arguments()) {
        texts.push_back(text);
    }
    return texts;
}

TEST(ClassicByteTraits, MessagePatternsMatchAsWithStandardTraits) {
    const std::vector<std::string> texts = texts_to_match();
    for (const char *pattern : {"[A-Za-z][_A-Za-z0-9]+", "\\S+", "[^\"]*"}) {
        SCOPED_TRACE(pattern);
        // The standard traits take the global locale when the expression is built, so this
        // comparison holds as long as the test program leaves that locale alone.
        const std::regex standard(pattern, std::regex::ECMAScript);
        const std::basic_regex<char, ClassicByteTraits> classic(pattern, std::regex::ECMAScript);
        std::vector<std::string> differ;
        for (const std::string &text : texts) {
            if (std::regex_match(text, classic) != std::regex_match(text, standard)) {
                differ.push_back(escaped(text));
            }
        }
        // The streamed part runs only when the check fails, so differ[0] is not reached while the
        // vector is empty.
        EXPECT_TRUE(differ.empty()) << differ.size() << " texts differ, first " << differ[0];
    }
}

TEST(ClassicByteTraits, AnswersAsStandardTraitsInTheClassicLocale) {
    std::regex_traits<char> standard;
    standard.imbue(std::locale::classic());
    const ClassicByteTraits classic;
    for (int b = 0; b <= 0xFF; ++b) {
        SCOPED_TRACE("byte " + std::to_string(b));
        const char c = static_cast<char>(b);
        // The two letters bring both cases into the sort keys, so a difference in how case is
        // treated can show up.
        const std::string text = byte(b) + "Az";
        EXPECT_EQ(classic.translate(c), standard.translate(c));
        EXPECT_EQ(classic.translate_nocase(c), standard.translate_nocase(c));
        EXPECT_EQ(classic.transform(text.begin(), text.end()),
                  standard.transform(text.begin(), text.end()));
        EXPECT_EQ(classic.transform_primary(text.begin(), text.end()),
                  standard.transform_primary(text.begin(), text.end()));
        // The digits allowed depend on the radix: '8' has no value in radix 8, and 'a' has one
        // only in radix 16.
        for (const int radix : {8, 10, 16}) {
            EXPECT_EQ(classic.value(c, radix), standard.value(c, radix)) << "radix " << radix;
        }
    }

    // Every class name in several spellings, unknown names, and unions of two classes as a
    // bracket such as [\d\s] builds them.
    const std::vector<std::string> names = {
        "d",     "w",     "s",     "alnum", "alpha", "blank",   "cntrl", "digit",   "graph",
        "lower", "print", "punct", "space", "upper", "xdigit",  "D",     "W",       "S",
        "Alpha", "UPPER", "Lower", "",      "word",  "xdigits", "dd",    "\xc4lpha"};
    using StandardClass = std::regex_traits<char>::char_class_type;
    for (const bool icase : {false, true}) {
        std::vector<StandardClass> standard_classes;
        std::vector<ClassicByteTraits::char_class_type> classic_classes;
        for (const std::string &name : names) {
            SCOPED_TRACE("class " + name + (icase ? " icase" : ""));
            standard_classes.push_back(standard.lookup_classname(name.begin(), name.end(), icase));
            classic_classes.push_back(classic.lookup_classname(name.begin(), name.end(), icase));
            // The two mask types differ and cannot be compared directly, so only whether a name is
            // known is compared here. What the masks mean is compared byte by byte below.
            EXPECT_EQ(classic_classes.back() == 0, standard_classes.back() == StandardClass());
        }
        for (size_t i = 0; i < names.size(); ++i) {
            // Starting at i also covers each class on its own, as its union with itself. The 26
            // names give 351 pairs, each tried with 256 bytes.
            for (size_t j = i; j < names.size(); ++j) {
                for (int b = 0; b <= 0xFF; ++b) {
                    const char c = static_cast<char>(b);
                    // An ASSERT, so the first difference ends the test instead of flooding the
                    // output.
                    ASSERT_EQ(classic.isctype(c, classic_classes[i] | classic_classes[j]),
                              standard.isctype(c, standard_classes[i] | standard_classes[j]))
                        << "classes " << names[i] << " and " << names[j] << ", byte " << b
                        << (icase ? ", icase" : "");
                }
            }
        }
    }
}

// The validity check's matchers against the compiled patterns they stand for: every string of
// up to two bytes, which reaches every byte in every position a pattern tells apart, and the
// longer texts above.
TEST(MessagePatterns, MatchersAcceptWhatTheRegularExpressionsMatch) {
    using namespace message_patterns;
    const std::vector<std::string> texts = texts_to_match();
    struct Pattern {
        const char *name;
        // A reference, so the test uses the compiled expression of the message code itself and not
        // a copy.
        const ClassicRegex &regex;
        // The string_view carries its length, so texts with NUL bytes reach the matcher whole.
        bool (*matches)(std::string_view);
        int expected_two_byte_matches;
    };
    // The products are the choices for the first byte times those for the second. A name has 52
    // letters, then 63 letters, digits or underscore; a value has 256 less 6 white space bytes in
    // both places; a quoted text has every byte but the quote.
    const Pattern patterns[] = {
        {"identifier", IDENTIFIER_REGEX, is_identifier, 52 * 63},
        {"value", VALUE_REGEX, is_value, 250 * 250},
        {"quoted text", QUOTED_TEXT_REGEX, is_quoted_text, 255 * 255},
    };
    for (const Pattern &pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        std::vector<std::string> differ;
        int two_byte_matches = 0;
        for (const std::string &text : texts) {
            const bool matched = std::regex_match(text, pattern.regex);
            if (pattern.matches(text) != matched) {
                differ.push_back(escaped(text));
            }
            // The bool adds 1 or 0. The count comes from the regular expression's answer, not from
            // the matcher's.
            two_byte_matches += matched && text.size() == 2;
        }
        EXPECT_TRUE(differ.empty()) << differ.size() << " texts differ, first " << differ[0];
        // A guard on the reference itself, so that a pattern compiled wrong cannot pass along
        // with a matcher that copies its fault.
        EXPECT_EQ(two_byte_matches, pattern.expected_two_byte_matches);
    }
}

}  // namespace
