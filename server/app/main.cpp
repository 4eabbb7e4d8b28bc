// table_server: serves tables over the line protocol; see server_options.h
// for the command line, table_server.h for how it runs and store_dump.h
// for --dump.
#include <cstdio>
#include <string>

#include "server_options.h"
#include "store_dump.h"
#include "table_server.h"

int main(int argc, char *argv[]) {
    ServerOptions options;
    std::string error;
    switch (parse_server_options(argc, argv, options, error)) {
        case ParseOutcome::help:
            std::fputs(SERVER_USAGE, stdout);
            return 0;
        case ParseOutcome::version:
            std::fputs("table_server " TABLEKIT_VERSION "\n", stdout);
            return 0;
        case ParseOutcome::bad_arguments:
            std::fprintf(stderr, "table_server: %s\n%s", error.c_str(), SERVER_USAGE);
            return 1;
        case ParseOutcome::run:
            break;
    }
    if (options.dump) {
        StoreDump dump(options.store);
        return dump.run();
    }
    TableServer server(options);
    return server.run();
}
