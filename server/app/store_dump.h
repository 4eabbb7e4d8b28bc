// StoreDump: table_server --dump -d STORE, which serves no clients. It reads
// a table store (an SQLite file or a PostgreSQL database) and writes on its
// output the requests that make every table, key and value again, one per
// line, in the line protocol's own encoding:
//
//   LOGIN dump
//   CREATE t1            for each table, in name order
//   PUSH v1              for each of its cells, in key order,
//   SET t1 k1            the value and then where it goes
//   BYE
//
// so that a line client (nc) loads a dump into another server. The store is
// read as one snapshot (see FileSnapshot, PgSnapshot), beside a server that
// may be using it, without holding that server up.
//
// A stored table name, key or value that no request can carry (one put there
// by another program) would make a dump that loads something else or fails
// half-way, so the snapshot is walked twice: once to check every cell, as a
// server's start does (see LoadedStoreCheck), and only then to write. Both
// walks stream, so memory stays bounded whatever the store holds.
//
// Threads: one thread calls run(); the checks use threads of their own.
#pragma once

#include <cstdio>
#include <string>

class StoreLoader;

class StoreDump {
  public:
    // store: an SQLite file's path or a PostgreSQL connection URI (see
    // is_postgresql_uri). The dump goes to out, its refusal or its summary to
    // err; both stay the caller's.
    explicit StoreDump(const std::string &store, std::FILE *out = stdout, std::FILE *err = stderr);

    // Writes the whole dump and then "table_server: dumped N tables and M
    // cells of table store NAME" on err, and returns 0. Returns 1 after one
    // line "table_server: REASON" on err when the store cannot be read (see
    // FileSnapshot and PgSnapshot for the texts), holds what no request can
    // carry (the texts of LoadedStoreCheck, which name the place; nothing is
    // written on out then), or the output cannot be written ("cannot write
    // the dump: REASON"). A PostgreSQL store is named without its password.
    // Ignores SIGPIPE, so that a reader that went away is such a failure.
    int run();

  private:
    // Checks, then writes, the snapshot that walk hands to a loader.
    template <typename Walk>
    void dump(const std::string &name, const Walk &walk);

    const std::string m_store;
    std::FILE *const m_out;
    std::FILE *const m_err;
};
