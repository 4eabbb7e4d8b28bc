// table_server: serves tables over the line protocol; see server_options.h
// for the command line and table_server.h for how it runs.
#include <cstdio>
#include <string>

#include "server_options.h"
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
    TableServer server(options);
    return server.run();
}
