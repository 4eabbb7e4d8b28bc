// The command line of table_server.
#pragma once

#include <chrono>
#include <string>

struct ServerOptions {
    std::string address = "127.0.0.1";  // only this host unless asked otherwise
    std::string port = "7878";
    // A transaction with no request for this long is rolled back and its
    // connection closed, so that nobody waits for its tables for ever.
    std::chrono::milliseconds idle_timeout{5000};
};

// The usage text, ending in a newline.
extern const char *const SERVER_USAGE;

enum class ParseOutcome { run, help, version, bad_arguments };

// Reads "[-b ADDRESS] [-p PORT] [-i SECONDS] [-h|--help] [-V|--version]" into
// options; help and version are returned as soon as they are met. On
// bad_arguments, error names the fault: an address that is not a numeric
// IPv4 or IPv6 address, a port that is not a number up to 65535, an idle time
// that is not a positive number of seconds up to a day, an unknown option or
// an operand.
ParseOutcome parse_server_options(int argc, char *argv[], ServerOptions &options,
                                  std::string &error);
