/*
 * Lookups share the lock and insertions take it exclusively; both creating calls end in emplace,
 * which alone decides whether a table is new.
 */
#include "table_registry.h"

#include <mutex>

Table *TableRegistry::find(const std::string &name) {
    std::shared_lock<std::shared_mutex> reading(m_mutex);
    auto found = m_tables.find(name);
    return found == m_tables.end() ? nullptr : found->second.get();
}

bool TableRegistry::create(const std::string &name) {
    bool created = false;
    emplace(name, created);
    return created;
}

Table &TableRegistry::find_or_create(const std::string &name) {
    // Another thread may create the table after this lookup lets its lock go, so emplace checks
    // again.
    if (Table *existing = find(name)) {
        return *existing;
    }
    bool created = false;
    return emplace(name, created);
}

Table &TableRegistry::emplace(const std::string &name, bool &created) {
    std::unique_lock<std::shared_mutex> writing(m_mutex);
    // A missing name gets a null slot here, so null means new.
    std::unique_ptr<Table> &slot = m_tables[name];
    created = !slot;
    if (created) {
        slot = std::make_unique<Table>(name);
    }
    return *slot;
}
