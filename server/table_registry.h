// TableRegistry: the tables of one server, shared by all its sessions.
//
// Tables are created on demand and never removed, so a Table reference stays
// valid for the registry's lifetime. Any thread may call any operation; the
// registry's own lock is held only for the lookup or the insertion, never
// while a table is used.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "table.h"

class TableRegistry {
  public:
    // The table called name, or nullptr when there is none.
    Table *find(const std::string &name);
    // Creates an empty table called name; false (and nothing changed) when one exists.
    bool create(const std::string &name);
    // The table called name, created empty when there is none.
    Table &find_or_create(const std::string &name);

  private:
    // The table called name, made if missing (created tells which), under the write lock.
    Table &emplace(const std::string &name, bool &created);

    std::shared_mutex m_mutex;
    std::map<std::string, std::unique_ptr<Table>> m_tables;
};
