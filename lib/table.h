// Table: a named map of string keys to string values with its own mutex, in
// which every write is tentative until it is committed or rolled back.
//
// Threads share a table by locking it: call lock(), or try_lock() and go on
// only when it returned true, then any data operations, then unlock(). The
// data operations never lock by themselves; calling one on a table that no
// thread holds is a caller's error stopped by an assertion. The mutex is not
// recursive and must be released by the thread that acquired it. Tentative
// changes belong to the table, not to the holder: they survive unlock() and are
// seen, committed or rolled back by whichever holder comes next.
//
// OperationException is the exception of the storage primitives (Table and
// ValueStack).
#pragma once

#include <pthread.h>

#include <map>
#include <stdexcept>
#include <string>

// A failed operation of a storage primitive; what() gives its fixed text.
class OperationException : public std::runtime_error {
  public:
    explicit OperationException(const std::string &message);
};

class Table {
  public:
    // An unlocked, empty table called name.
    explicit Table(const std::string &name);
    // Precondition: the table is unlocked and no other thread uses it.
    ~Table();

    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;

    // Acquires the table's lock, waiting as long as another thread holds it.
    // Precondition: the calling thread does not hold it already.
    void lock();
    // Releases the lock. Precondition: the calling thread holds it.
    void unlock();
    // Acquires the lock if it is free and returns true; returns false at once
    // without changing anything when it is held.
    bool try_lock();

    // The data operations below require the lock (asserted).

    // Records value as the tentative value of key, replacing an earlier one.
    void set(const std::string &key, const std::string &value);
    // Returns the tentative value of key if there is one, else its committed
    // value. Throws OperationException "Key <key> does not exist" when the key
    // has neither.
    std::string get(const std::string &key);
    // True when key has a tentative or a committed value.
    bool has_key(const std::string &key);
    // Publishes every tentative value and empties the tentative changes.
    void commit_changes();
    // Drops every tentative value; the committed contents stay as they were.
    void rollback_changes();

  private:
    std::string m_name;
    std::map<std::string, std::string> m_committed;
    std::map<std::string, std::string> m_changes;
    pthread_mutex_t m_mutex;
    // Written only while m_mutex is held, so the mutex orders every access.
    bool m_is_locked;
};
