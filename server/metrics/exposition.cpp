/*
 * Builds the metrics page by appending to one string in call order. family() writes the header
 * lines; the sample() overloads turn their number into text and meet in sample_text(), which
 * writes one line. The order is not checked, so samples must directly follow their own family()
 * call.
 */
#include "exposition.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char *type_name(Exposition::Type type) {
    switch (type) {
        case Exposition::Type::counter:
            return "counter";
        case Exposition::Type::gauge:
            return "gauge";
        case Exposition::Type::histogram:
            break;
    }
    return "histogram";
}

std::string escaped(const std::string &value) {
    std::string text;
    for (char c : value) {
        // Left as they are, these characters would break the quoted value: a"b is written as a\"b.
        if (c == '\\' || c == '"') {
            text += '\\';
            text += c;
        } else if (c == '\n') {
            text += "\\n";
        } else {
            text += c;
        }
    }
    return text;
}

}  // namespace

void Exposition::family(const std::string &name, Type type, const std::string &help) {
    m_text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type_name(type) + "\n";
}

void Exposition::sample(const std::string &name, const Labels &labels, double value) {
    // The shortest text that reads back as the same double.
    char number[32];
    // 17 significant digits bring any finite double back exactly, so the last round always serves:
    // 0.1 is done at 15, while 0.1 + 0.2 needs 17.
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(number, sizeof number, "%.*g", digits, value);
        if (std::strtod(number, nullptr) == value) {
            break;
        }
    }
    sample_text(name, labels, number);
}

void Exposition::sample(const std::string &name, const Labels &labels, std::uint64_t value) {
    sample_text(name, labels, std::to_string(value));
}

void Exposition::sample(const std::string &name, const Labels &labels, std::int64_t value) {
    sample_text(name, labels, std::to_string(value));
}

void Exposition::sample_text(const std::string &name, const Labels &labels,
                             const std::string &number) {
    m_text += name;
    if (!labels.empty()) {
        // Opens the braces before the first label, then becomes the comma between labels.
        const char *separator = "{";
        for (const auto &[label, value] : labels) {
            m_text += separator + label + "=\"" + escaped(value) + "\"";
            separator = ",";
        }
        m_text += "}";
    }
    m_text += " " + number + "\n";
}
