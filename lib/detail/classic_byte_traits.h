// Regex traits for std::basic_regex<char, ClassicByteTraits>: the character classes, case
// mapping, collation and digit values of the classic ("C") locale, taken byte by byte from fixed
// rules instead of std::locale facets. Used by the message model for its three patterns;
// internal to the library and not installed.
//
// Why it exists: std::regex_traits<char> answers each of these questions through the imbued
// locale's facets (use_facet, ctype, collate::transform and its allocations), and libstdc++ asks
// them for every one of the 256 bytes when it compiles a bracket expression or a class escape
// such as \S. Done at static initialisation, that was most of a short program's instructions.
// A process that never changes its locale runs in the classic locale, so matching gives the same
// answers; the message tests compare both traits byte for byte.
//
// The imbued locale is only kept for getloc (basic_regex imbues its own); it changes no answer.
// A traits object is not changed by matching, so any number of threads may match at once.
#pragma once

#include <cstddef>
#include <locale>
#include <string>

// GCC 12 sees a false -Wmaybe-uninitialized inside <regex>'s compiler once the sanitizers are
// on, where a user of these traits instantiates it. The warning is silenced here, around the
// include of <regex>, so include this header before anything else includes <regex>. Clang has no
// such warning and would reject its name.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

class ClassicByteTraits {
  public:
    using char_type = char;
    using string_type = std::string;
    using locale_type = std::locale;
    // A set of classes, one bit each; lookup_classname gives the set a name stands for.
    using char_class_type = unsigned int;

    static std::size_t length(const char_type *text) {
        return std::char_traits<char_type>::length(text);
    }

    char_type translate(char_type c) const { return c; }

    // A to Z become a to z; every other byte stays as it is.
    char_type translate_nocase(char_type c) const {
        return c >= 'A' && c <= 'Z' ? static_cast<char_type>(c - 'A' + 'a') : c;
    }

    // The classic collation orders by byte value, so a sort key is the bytes themselves.
    template <typename Iterator>
    string_type transform(Iterator first, Iterator last) const {
        return string_type(first, last);
    }

    // As std::regex_traits<char> does: the sort key of the text in lower case.
    template <typename Iterator>
    string_type transform_primary(Iterator first, Iterator last) const {
        string_type key;
        for (; first != last; ++first) {
            key += translate_nocase(*first);
        }
        return key;
    }

    // The character a POSIX collating-element name such as "tilde" stands for, or the empty
    // string. Only a pattern holding [[.name.]] asks, so this one keeps the standard traits'
    // table and answer, in the classic locale.
    template <typename Iterator>
    string_type lookup_collatename(Iterator first, Iterator last) const {
        std::regex_traits<char_type> classic;
        classic.imbue(std::locale::classic());
        return classic.lookup_collatename(first, last);
    }

    // The class set of the name (d, w, s and the twelve POSIX names, in any case), or 0 for an
    // unknown name. With icase, "lower" and "upper" stand for all letters.
    template <typename Iterator>
    char_class_type lookup_classname(Iterator first, Iterator last, bool icase = false) const {
        string_type name;
        for (; first != last; ++first) {
            name += translate_nocase(*first);
        }
        for (const ClassName &entry : s_class_names) {
            if (name == entry.name) {
                return icase && (entry.classes & (UPPER | LOWER)) != 0 ? ALPHA : entry.classes;
            }
        }
        return 0;
    }

    bool isctype(char_type c, char_class_type classes) const {
        return (classes_of(static_cast<unsigned char>(c)) & classes) != 0;
    }

    // The digit's value in radix 8 or 16, any other radix counting as 10; -1 for a byte that is
    // no digit of the radix.
    int value(char_type c, int radix) const {
        const int limit = radix == 8 || radix == 16 ? radix : 10;
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        return digit < limit ? digit : -1;
    }

    locale_type imbue(locale_type locale) {
        std::swap(m_locale, locale);
        return locale;
    }

    locale_type getloc() const { return m_locale; }

  private:
    // The classes of the classic ctype table, plus the underscore that \w adds to alnum.
    enum : char_class_type {
        UPPER = 1U << 0,
        LOWER = 1U << 1,
        ALPHA = 1U << 2,
        DIGIT = 1U << 3,
        XDIGIT = 1U << 4,
        SPACE = 1U << 5,
        PRINT = 1U << 6,
        CNTRL = 1U << 7,
        PUNCT = 1U << 8,
        BLANK = 1U << 9,
        UNDERSCORE = 1U << 10,
    };

    struct ClassName {
        const char *name;
        char_class_type classes;
    };

    static constexpr ClassName s_class_names[] = {
        {"d", DIGIT},
        {"w", ALPHA | DIGIT | UNDERSCORE},
        {"s", SPACE},
        {"alnum", ALPHA | DIGIT},
        {"alpha", ALPHA},
        {"blank", BLANK},
        {"cntrl", CNTRL},
        {"digit", DIGIT},
        {"graph", ALPHA | DIGIT | PUNCT},
        {"lower", LOWER},
        {"print", PRINT},
        {"punct", PUNCT},
        {"space", SPACE},
        {"upper", UPPER},
        {"xdigit", XDIGIT},
    };

    // The classic locale's classes of a byte; bytes 0x80 to 0xFF belong to none.
    static constexpr char_class_type classes_of(unsigned char c) {
        if (c >= 'A' && c <= 'Z') {
            return UPPER | ALPHA | PRINT | (c <= 'F' ? XDIGIT : 0U);
        }
        if (c >= 'a' && c <= 'z') {
            return LOWER | ALPHA | PRINT | (c <= 'f' ? XDIGIT : 0U);
        }
        if (c >= '0' && c <= '9') {
            return DIGIT | XDIGIT | PRINT;
        }
        if (c == ' ') {
            return SPACE | BLANK | PRINT;
        }
        if (c >= '\t' && c <= '\r') {
            return SPACE | CNTRL | (c == '\t' ? BLANK : 0U);
        }
        if (c < 0x20 || c == 0x7F) {
            return CNTRL;
        }
        if (c < 0x7F) {
            return PUNCT | PRINT | (c == '_' ? UNDERSCORE : 0U);
        }
        return 0;
    }

    locale_type m_locale;
};
