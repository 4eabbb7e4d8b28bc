/*
 * Turns the command line into a ServerOptions and an outcome that tells the caller to run, to
 * print the help or the version, or to report an error. The getopt loop checks each value as it
 * comes and stops at the first bad one. Rules that link several options wait until the loop has
 * ended, because options may come in any order. After a bad argument the options may be partly
 * filled, so they are meant for use only when the outcome is run. The scan works on getopt's
 * global variables and does not reset optind, so it suits one call at program start.
 */
#include "server_options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pg_store.h"
#include "table_registry.h"

// Checked at compile time, so changing one constant without the other stops the build. The shift
// turns bytes into MiB: 1073741824 >> 20 is 1024.
static_assert(ServerOptions::DEFAULT_MEMORY_MIB == TableRegistry::DEFAULT_MEMORY >> 20,
              "the server's default memory is the registry's");
static_assert(ServerOptions::DEFAULT_POOL_SIZE == PgStore::DEFAULT_POOL_SIZE,
              "the server's default pool is the store's");

// The defaults in this text are written out by hand and do not follow the constants, so a changed
// default must be changed here too.
const char *const SERVER_USAGE =
    "Usage: table_server [-b ADDRESS] [-p PORT] [-i SECONDS] [-T SECONDS] [-c N]\n"
    "                    [-w N] [-m MIB] [-d FILE|URI] [-s always|second] [-P N] [-v]\n"
    "                    [-M [ADDRESS:]PORT]\n"
    "       table_server --dump -d FILE|URI\n"
    "Options:\n"
    "  -b ADDRESS  numeric IPv4 or IPv6 address to listen on (default 127.0.0.1;\n"
    "              0.0.0.0 or :: for every interface)\n"
    "  -p PORT     port to listen on (default 7878; 0 picks a free one)\n"
    "  -i SECONDS  roll back a transaction idle this long and close its\n"
    "              connection (default 5; fractions allowed)\n"
    "  -T SECONDS  roll back a transaction that has held a table this long and\n"
    "              close its connection (default 30; fractions allowed)\n"
    "  -c N        serve at most N connections at once (default 10000, fewer when\n"
    "              the limit of open files cannot hold them)\n"
    "  -w N        serve them with N threads (default: one per usable CPU)\n"
    "  -m MIB      memory for tables in MiB; writes past it fail (default 1024)\n"
    "  -d FILE     keep the tables in this SQLite file (created if missing)\n"
    "  -d URI      keep the tables in PostgreSQL (postgresql://...), shared with\n"
    "              other servers (default: in memory, lost when the server ends)\n"
    "  -s always   with -d FILE, acknowledge a change once it is on disk (default)\n"
    "  -s second   with -d FILE, acknowledge it once written; sync every second\n"
    "  -P N        with -d URI, use at most N connections to PostgreSQL (default\n"
    "              10), and one more to record the names of new tables\n"
    "  -v          log each connection opened and closed on standard error\n"
    "  -M [ADDRESS:]PORT\n"
    "              serve metrics for Prometheus at http://ADDRESS:PORT/metrics\n"
    "              (address 127.0.0.1 unless given; IPv6 as [::1]:PORT)\n"
    "  --dump      serve nothing: write on standard output the requests that make\n"
    "              every table, key and value of the store of -d again, and exit\n"
    "  -h, --help  show this text\n"
    "  -V, --version\n"
    "              show the version\n";

namespace {

// One day, the longest time that -i and -T take.
constexpr double MAX_SECONDS = 86400;
// The limits on counts are inclusive. Those for -c and -w must stay within the range of int,
// because the parsed long is cast to int.
constexpr long MAX_CONNECTIONS = 1000000;
constexpr long MAX_WORKERS = 1024;
constexpr long MAX_MEMORY_MIB = 1L << 20;  // 1 TiB
constexpr long MAX_POOL_SIZE = 1000;

// --dump has no short form: 'D' is just the code that getopt_long returns for it. It is absent
// from the short option string, so -D is refused as unknown. The row of zeros ends the list.
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"dump", no_argument, nullptr, 'D'},
    {nullptr, 0, nullptr, 0},
};

bool is_port(const std::string &text) {
    // With five digits at most and nothing else, atol can neither overflow nor meet a sign: 65535
    // passes, 65536 and 123456 fail. 0 passes, as it asks for a free port.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    return std::atol(text.c_str()) <= 65535;
}

bool is_numeric_address(const char *text) {
    // Large enough for either kind of address. The converted bytes are dropped, since only the
    // success of the conversion counts; host names are not looked up.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

bool parse_seconds(const char *text, std::chrono::milliseconds &duration) {
    char *end = nullptr;
    double seconds = std::strtod(text, &end);
    // Refuses text without a number, text after the number, infinity, NaN and values out of range:
    // 0.5 passes, 5s and 0 fail.
    if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > MAX_SECONDS) {
        return false;
    }
    // Rounds to the nearest millisecond but never down to 0: 2.5 becomes 2500 ms and 0.0001
    // becomes 1 ms.
    duration = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
    return true;
}

bool is_long_option(const char *argument) { return std::strncmp(argument, "--", 2) == 0; }

// The options that apply to one kind of store alone: given for another,
// they would be ignored, so they are refused. Empty when all apply.
std::string misplaced_store_option(const ServerOptions &options, bool sync_given,
                                   bool pool_given) {
    const bool postgresql = is_postgresql_uri(options.store);
    if (sync_given && (options.store.empty() || postgresql)) {
        return "option -s needs -d FILE";
    }
    // An empty store is no PostgreSQL URI either, so -P without any -d is refused as well.
    if (pool_given && !postgresql) {
        return "option -P needs -d URI";
    }
    return "";
}

// The options that only a serving server uses.
constexpr char SERVING_OPTIONS[] = "bpiTcwmsPvM";

// Empty when the options fit a dump, else the fault.
std::string misplaced_dump_option(const ServerOptions &options, char serving_option) {
    // The missing store is reported first: --dump -p 80 complains about -d, and about -p only once
    // a store is given.
    if (options.store.empty()) {
        return "option --dump needs -d FILE|URI";
    }
    if (serving_option != '\0') {
        return "option -" + std::string(1, serving_option) + " does not apply to --dump";
    }
    return "";
}

// "ADDRESS:PORT", "[IPV6-ADDRESS]:PORT" or "PORT" (on loopback) into address
// and port; false when it is none of them.
bool parse_metrics_address(const std::string &text, std::string &address, std::string &port) {
    // The last colon is the one before the port, since an IPv6 address has colons of its own:
    // [::1]:9100 splits into [::1] and 9100.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        // The address is left untouched here, so what the caller had in it stays in force.
        port = text;
        return is_port(port);
    }
    std::string host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        unsigned char v6[sizeof(in6_addr)];
        if (inet_pton(AF_INET6, host.c_str(), v6) != 1) {
            return false;
        }
    } else if (host.find(':') != std::string::npos || !is_numeric_address(host.c_str())) {
        return false;  // an IPv6 address needs its brackets before the port
    }
    address = host;
    return is_port(port);
}

// A whole decimal number from 1 to most, nothing else.
bool parse_count(const char *text, long most, long &count) {
    char *end = nullptr;
    // strtol reports an overflow through errno but does not clear it on success, so an old error
    // would spoil the test below.
    errno = 0;
    count = std::strtol(text, &end, 10);
    // The test of the first character refuses what strtol itself would let through, such as
    // leading spaces or a sign: 5 passes, +5 does not. It also refuses empty text.
    return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && count >= 1 &&
           count <= most;
}

}  // namespace

bool is_postgresql_uri(const std::string &text) {
    // A search backwards from position 0 can match only at the start, so this is a prefix test. It
    // is case-sensitive.
    return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

ParseOutcome parse_server_options(int argc, char *argv[], ServerOptions &options,
                                  std::string &error) {
    // Keeps getopt from printing messages of its own; the caller gets the text through error.
    opterr = 0;
    int option;
    long count = 0;
    bool sync_given = false;
    bool pool_given = false;
    char serving_option = '\0';  // the first one given
    // The leading colon makes getopt return ':' for a missing value instead of '?', so that it can
    // be told from an unknown option.
    while ((option = getopt_long(argc, argv, ":b:p:i:T:c:w:m:d:s:P:M:vhV", LONG_OPTIONS,
                                 nullptr)) != -1) {
        // Whether the option fits is decided after the loop, as --dump may still follow. strchr
        // also finds the terminating null, hence the test that option is above 0.
        if (serving_option == '\0' && option > 0 && std::strchr(SERVING_OPTIONS, option)) {
            serving_option = static_cast<char>(option);
        }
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
            case 'T':
                if (!parse_seconds(optarg, options.hold_timeout)) {
                    error = "bad hold time " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                break;
            case 'c':
                if (!parse_count(optarg, MAX_CONNECTIONS, count)) {
                    error = "bad connection count " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                options.max_connections = static_cast<int>(count);
                break;
            case 'w':
                if (!parse_count(optarg, MAX_WORKERS, count)) {
                    error = "bad worker count " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                options.workers = static_cast<int>(count);
                break;
            case 'm':
                if (!parse_count(optarg, MAX_MEMORY_MIB, count)) {
                    error = "bad memory size " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                options.memory_mib = static_cast<std::size_t>(count);
                break;
            case 'd':
                // Further on, an empty options.store means that -d was not given, so an empty
                // value has to be refused here.
                if (*optarg == '\0') {
                    error = "bad store (empty)";
                    return ParseOutcome::bad_arguments;
                }
                options.store = optarg;
                break;
            case 's':
                if (std::strcmp(optarg, "always") == 0) {
                    options.sync = SyncMode::always;
                } else if (std::strcmp(optarg, "second") == 0) {
                    options.sync = SyncMode::second;
                } else {
                    error = "bad sync mode " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                // Noted apart from the mode: -s always sets the default, so the mode alone would
                // not show that -s was given.
                sync_given = true;
                break;
            case 'P':
                if (!parse_count(optarg, MAX_POOL_SIZE, count)) {
                    error = "bad pool size " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                options.pool_size = static_cast<std::size_t>(count);
                pool_given = true;
                break;
            case 'M':
                if (!parse_metrics_address(optarg, options.metrics_address, options.metrics_port)) {
                    error = "bad metrics address " + std::string(optarg);
                    return ParseOutcome::bad_arguments;
                }
                break;
            case 'v':
                options.verbose = true;
                break;
            case 'D':
                options.dump = true;
                break;
            case 'h':
                // Ends the parse at once: what follows -h is not looked at, while a bad option
                // before it has already been reported.
                return ParseOutcome::help;
            case 'V':
                return ParseOutcome::version;
            case ':':
                // optarg holds nothing in this case; the letter is in optopt. The options that
                // take a value are all short ones, so a letter is enough to name them.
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
    // The loop takes options and their values only, so anything left from optind on is a stray
    // word.
    if (optind != argc) {
        error = "unexpected argument " + std::string(argv[optind]);
        return ParseOutcome::bad_arguments;
    }
    // A dump needs no check of -s and -P against the store, because both are among the serving
    // options that it refuses anyway.
    error = options.dump ? misplaced_dump_option(options, serving_option)
                         : misplaced_store_option(options, sync_given, pool_given);
    return error.empty() ? ParseOutcome::run : ParseOutcome::bad_arguments;
}
