// The command line of table_server.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "sync_mode.h"

struct ServerOptions {
    // The defaults of the stores' own sizes: the tables' memory, in MiB, and
    // the connections to PostgreSQL.
    static constexpr std::size_t DEFAULT_MEMORY_MIB = 1024;
    static constexpr std::size_t DEFAULT_POOL_SIZE = 10;

    std::string address = "127.0.0.1";  // only this host unless asked otherwise
    std::string port = "7878";
    // A transaction with no request for this long is rolled back and its
    // connection closed, so that nobody waits for its tables for ever.
    std::chrono::milliseconds idle_timeout{5000};
    // A transaction that has owned a table this long is rolled back and its
    // connection closed, however busy it is, so that a request waiting for
    // the table is answered within this time.
    std::chrono::milliseconds hold_timeout{30000};
    // Connections served at once; one more is refused. The server lowers it
    // when its descriptor limit cannot hold that many.
    int max_connections = 10000;
    // Event-loop threads; 0 for one per CPU that the process may run on.
    int workers = 0;
    // Memory the tables may use, in MiB.
    std::size_t memory_mib = DEFAULT_MEMORY_MIB;
    // Log each connection opened and closed.
    bool verbose = false;
    // Where the tables are kept: empty for memory alone, else a PostgreSQL
    // connection URI (see is_postgresql_uri) or the path of an SQLite file.
    std::string store;
    // When a file store acknowledges a change: once synced, or once written.
    SyncMode sync = SyncMode::always;
    // Connections to PostgreSQL at most.
    std::size_t pool_size = DEFAULT_POOL_SIZE;
    // Where GET /metrics is served: a numeric address and a port; an empty
    // port for no metrics (the default).
    std::string metrics_address = "127.0.0.1";
    std::string metrics_port;
    // Serve nothing: write the requests that make the store's tables again
    // (see StoreDump).
    bool dump = false;
};

// True for text that libpq reads as a connection URI: postgresql:// or postgres://.
bool is_postgresql_uri(const std::string &text);

// The usage text, ending in a newline.
extern const char *const SERVER_USAGE;

enum class ParseOutcome { run, help, version, bad_arguments };

// Reads "[-b ADDRESS] [-p PORT] [-i SECONDS] [-T SECONDS] [-c N] [-w N]
// [-m MIB] [-d FILE|URI] [-s always|second] [-P N] [-v] [-M [ADDRESS:]PORT]
// [-h|--help] [-V|--version]", or "--dump -d FILE|URI", into options; help
// and version are returned as soon as they are met. On bad_arguments, error
// names the fault: --dump without -d or with an option of a serving server,
// an address that is not a
// numeric IPv4 or IPv6 address, a port that is not a number up to 65535, a
// time that is not a positive number of seconds up to a day, a connection
// count, worker count, memory size or pool size that is not a whole number
// from 1 to its maximum, an empty store, a sync mode other than always or
// second, -s without -d FILE, -P without -d URI, a metrics address that is
// not ADDRESS:PORT, [IPV6-ADDRESS]:PORT or PORT, an unknown option or an
// operand.
ParseOutcome parse_server_options(int argc, char *argv[], ServerOptions &options,
                                  std::string &error);
