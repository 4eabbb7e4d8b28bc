/*
 * Turns the command line into ServerOptions, checking each value before it is stored. The parse
 * walks the arguments with getopt_long and hands each value to a checker; the first bad one ends
 * it with an error text. Options not given keep their defaults, and those stored before a failure
 * stay changed, so the result counts only when the outcome is run. getopt_long keeps its place in
 * globals, so a second call would not start over.
 */
#include "server_options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

const char *const SERVER_USAGE =
    "Usage: table_server [-b ADDRESS] [-p PORT] [-i SECONDS]\n"
    "Options:\n"
    "  -b ADDRESS  numeric IPv4 or IPv6 address to listen on (default 127.0.0.1;\n"
    "              0.0.0.0 or :: for every interface)\n"
    "  -p PORT     port to listen on (default 7878; 0 picks a free one)\n"
    "  -i SECONDS  roll back a transaction idle this long and close its\n"
    "              connection (default 5; fractions allowed)\n"
    "  -h, --help  show this text\n"
    "  -V, --version\n"
    "              show the version\n";

namespace {

constexpr double MAX_IDLE_SECONDS = 86400;

const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The limit of five digits comes before the conversion, so atol() cannot overflow: 65536 fails by
// value, 100000 by length, and -1 for its sign.
bool is_port(const std::string &text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return std::atol(text.c_str()) <= 65535;
}

bool is_numeric_address(const char *text) {
    // Sized for an IPv6 address, the larger of the two, so either inet_pton() call fits.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

bool parse_seconds(const char *text, std::chrono::milliseconds &duration) {
    char *end = nullptr;
    double seconds = std::strtod(text, &end);
    // Nothing read, or text left over as in "5s", is refused. The isfinite() test is needed for
    // "nan", which would pass both comparisons.
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > MAX_IDLE_SECONDS) {
        return false;
    }
    // 1.5 becomes 1500 ms; 0.0001 would round to 0, so it is raised to 1 ms and the timeout stays
    // positive.
    duration = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
    return true;
}

bool is_long_option(const char *argument) { return std::strncmp(argument, "--", 2) == 0; }

}  // namespace

ParseOutcome parse_server_options(int argc, char *argv[], ServerOptions &options,
                                  std::string &error) {
    opterr = 0;
    int option;
    // The leading colon makes getopt_long return ':' for a missing value, apart from '?' for an
    // unknown option; with opterr at 0 it prints nothing itself.
    while ((option = getopt_long(argc, argv, ":b:p:i:hV", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
            case 'b':
                if (!is_numeric_address(optarg)) {
                    error = "bad address " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                options.address = optarg;
                break;
            case 'p':
                if (!is_port(optarg)) {
                    error = "bad port " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                options.port = optarg;
                break;
            case 'i':
                if (!parse_seconds(optarg, options.idle_timeout)) {
                    error = "bad idle time " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                break;
            case 'h':
                return ParseOutcome::help;
            case 'V':
                return ParseOutcome::version;
            case ':':
                error = "option -" + std::string(1, static_cast<char>(optopt)) + " needs a value";
                return ParseOutcome::bad_arguments;
            default:
                // A failed long option has been stepped over, so it is the previous argument.
                error = "unknown option " + (is_long_option(argv[optind - 1])
                                                 ? std::string(argv[optind - 1])
                                                 : "-" + std::string(1, static_cast<char>(optopt)));
                return ParseOutcome::bad_arguments;
        }
    }
    // When the loop ends, optind is at the first operand, or equals argc if there is none.
    if (optind != argc) {
        error = "unexpected argument " + std::string(argv[optind]);
        return ParseOutcome::bad_arguments;
    }
    return ParseOutcome::run;
}
