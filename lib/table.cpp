/*
 * Keeps two maps, one of committed and one of tentative values: writes go to the second, reads
 * look there first, and a commit copies it over the first. The flag beside the mutex serves the
 * assertions, which show that some thread holds the table, not that the caller does.
 */
#include "table.h"

#include <cassert>

OperationException::OperationException(const std::string &message) : std::runtime_error(message) {}

Table::Table(const std::string &name) : m_name(name), m_is_locked(false) {
    pthread_mutex_init(&m_mutex, nullptr);
}

Table::~Table() { pthread_mutex_destroy(&m_mutex); }

void Table::lock() {
    pthread_mutex_lock(&m_mutex);
    m_is_locked = true;
}

void Table::unlock() {
    // Cleared while the mutex is still held: after the release the next holder may have set the
    // flag, and a late write would undo that.
    m_is_locked = false;
    pthread_mutex_unlock(&m_mutex);
}

bool Table::try_lock() {
    if (pthread_mutex_trylock(&m_mutex) != 0) {
        return false;
    }
    m_is_locked = true;
    return true;
}

void Table::set(const std::string &key, const std::string &value) {
    assert(m_is_locked);
    m_changes[key] = value;
}

std::string Table::get(const std::string &key) {
    assert(m_is_locked);
    auto change = m_changes.find(key);
    if (change != m_changes.end()) {
        return change->second;
    }
    auto committed = m_committed.find(key);
    if (committed != m_committed.end()) {
        return committed->second;
    }
    throw OperationException("Key " + key + " does not exist");
}

bool Table::has_key(const std::string &key) {
    assert(m_is_locked);
    return m_changes.count(key) != 0 || m_committed.count(key) != 0;
}

void Table::commit_changes() {
    assert(m_is_locked);
    for (const auto &change : m_changes) {
        m_committed[change.first] = change.second;
    }
    m_changes.clear();
}

void Table::rollback_changes() {
    assert(m_is_locked);
    m_changes.clear();
}
