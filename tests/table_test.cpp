/*
 * Exercises Table through its tentative writes, commit, rollback and locking, with a fresh Table
 * in each test so that no contents carry over. Writes go in through set and stay tentative until
 * commit_changes; several tests then call rollback_changes, so that a value which was never really
 * committed would disappear before it is read. Data operations run with the table locked, either
 * through Held or by explicit lock and unlock calls, except in the death test, which leaves the
 * lock out on purpose.
 */
#include "table.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "signal_interrupter.h"

namespace {

// Locks a table for the lifetime of the guard, on the calling thread.
class Held {
  public:
    explicit Held(Table &table) : m_table(table) { m_table.lock(); }
    ~Held() { m_table.unlock(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

  private:
    // Only a reference, so the table has to outlive the guard; the tests declare the table first,
    // which makes it the last destroyed.
    Table &m_table;
};

// Expects the caller to hold the lock already. The fallback text matches no expected message, so a
// get that returns normally fails the caller's comparison.
std::string missing_key_text(Table &table, const std::string &key) {
    try {
        table.get(key);
    } catch (const OperationException &e) {
        return e.what();
    }
    return "<no exception>";
}

// Commits value under key so that later tentative writes have something to hide.
void commit_value(Table &table, const std::string &key, const std::string &value) {
    // The lock is taken here and dropped on return, so callers run this before creating their own
    // Held.
    Held held(table);
    table.set(key, value);
    table.commit_changes();
}

TEST(Table, NewTableHasNoKeysAndNamesTheMissingKey) {
    struct Case {
        std::string key;
        std::string text;
    };
    const Case cases[] = {
        {"k1", "Key k1 does not exist"},
        {"", "Key  does not exist"},  // the empty key leaves two spaces in a row
        {"with space", "Key with space does not exist"},
    };
    Table table("t1");
    Held held(table);
    for (const Case &c : cases) {
        EXPECT_FALSE(table.has_key(c.key)) << "key '" << c.key << "'";
        EXPECT_EQ(missing_key_text(table, c.key), c.text);
        EXPECT_FALSE(table.has_key(c.key)) << "get must not insert '" << c.key << "'";
    }
}

TEST(Table, TentativeWriteIsReadBeforeCommit) {
    Table table("t1");
    Held held(table);
    table.set("k1", "v1");
    EXPECT_TRUE(table.has_key("k1"));
    EXPECT_EQ(table.get("k1"), "v1");
}

TEST(Table, RollbackRestoresCommittedValueOrAbsence) {
    Table table("t1");
    commit_value(table, "old", "1");
    Held held(table);
    // One key has a committed value and the other has none, so a single rollback shows both
    // outcomes: "old" goes from 2 back to 1, and "new" vanishes.
    table.set("old", "2");
    table.set("new", "3");
    EXPECT_EQ(table.get("old"), "2");
    table.rollback_changes();
    EXPECT_EQ(table.get("old"), "1");
    EXPECT_FALSE(table.has_key("new"));
    EXPECT_EQ(missing_key_text(table, "new"), "Key new does not exist");
}

TEST(Table, SecondWriteWinsAndIsTheOneCommitted) {
    Table table("t1");
    Held held(table);
    table.set("k1", "first");
    table.set("k1", "second");
    EXPECT_EQ(table.get("k1"), "second");
    table.commit_changes();
    table.rollback_changes();  // nothing tentative is left to drop
    EXPECT_EQ(table.get("k1"), "second");
}

TEST(Table, CommitPublishesEveryChangeAndEmptiesThem) {
    Table table("t1");
    commit_value(table, "a1", "old");
    Held held(table);
    table.set("a1", "new");
    table.set("b1", "b");
    table.commit_changes();
    // Discards anything the commit left tentative, so the reads below see committed contents only:
    // a1 for an overwritten key, b1 for a new one.
    table.rollback_changes();
    EXPECT_EQ(table.get("a1"), "new");
    EXPECT_EQ(table.get("b1"), "b");
}

TEST(Table, CommitWithoutChangesKeepsContents) {
    Table table("t1");
    commit_value(table, "k1", "v1");
    Held held(table);
    table.commit_changes();
    EXPECT_EQ(table.get("k1"), "v1");
    EXPECT_FALSE(table.has_key("k2"));
}

TEST(Table, ChangesLeftByOneHolderAreSeenAndCommittedByTheNext) {
    Table table("t1");
    // The writer unlocks with neither commit nor rollback, so its change has to stay with the
    // table and not with the thread. Joining it first ensures the write is done before this thread
    // takes the lock.
    std::thread writer([&table] {
        table.lock();
        table.set("k1", "left behind");
        table.unlock();
    });
    writer.join();

    Held held(table);
    EXPECT_EQ(table.get("k1"), "left behind");
    table.commit_changes();
    table.rollback_changes();
    EXPECT_EQ(table.get("k1"), "left behind");
}

TEST(Table, TryLockFromSecondThreadFailsWhileHeld) {
    Table table("t1");
    // Reports whether a different thread could take the lock. A successful attempt is undone on
    // that same thread, leaving the table free, and the join comes before acquired is read, so a
    // plain bool is enough.
    auto try_from_other_thread = [&table] {
        bool acquired = false;
        std::thread other([&] {
            acquired = table.try_lock();
            if (acquired) {
                table.unlock();
            }
        });
        other.join();
        return acquired;
    };

    table.lock();
    EXPECT_FALSE(try_from_other_thread());
    table.set("k1", "still mine");  // a failed try_lock leaves the holder's lock in place
    table.unlock();
    EXPECT_TRUE(try_from_other_thread());
    EXPECT_TRUE(table.try_lock());
    EXPECT_EQ(table.get("k1"), "still mine");
    table.unlock();
}

TEST(Table, LockWaitsForTheHolder) {
    Table table("t1");
    std::atomic<bool> acquired{false};
    std::promise<pid_t> waiter_id;
    table.lock();
    std::thread waiter([&] {
        // The id has to be published before lock() blocks: the main thread waits for it before
        // unlocking, so the opposite order would leave both waiting forever.
        waiter_id.set_value(tablekit_test::current_thread_id());
        table.lock();
        acquired = true;
        table.unlock();
    });
    // The waiter sleeps in the mutex's futex only while lock() waits for the holder.
    EXPECT_TRUE(tablekit_test::wait_until_sleeping_in(waiter_id.get_future().get(), SYS_futex))
        << "the second lock() did not block";
    EXPECT_FALSE(acquired);
    table.unlock();
    waiter.join();
    EXPECT_TRUE(acquired);
}

TEST(TableDeathTest, DataOperationWithoutLockAsserts) {
    // This style runs the test binary anew for each death check instead of carrying on from a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        std::function<void(Table &)> use;
    };
    const Case cases[] = {
        {"set", [](Table &t) { t.set("k1", "v1"); }},
        {"get", [](Table &t) { t.get("k1"); }},
        {"has_key", [](Table &t) { t.has_key("k1"); }},
        {"commit_changes", [](Table &t) { t.commit_changes(); }},
        {"rollback_changes", [](Table &t) { t.rollback_changes(); }},
    };
    for (const Case &c : cases) {
        Table never_locked("t1");
        EXPECT_DEATH(c.use(never_locked), "m_is_locked") << c.name;
        // Covers a lock flag that is set but not cleared: the first table would still pass, but
        // this one would not die after its unlock.
        Table unlocked_again("t2");
        unlocked_again.lock();
        unlocked_again.unlock();
        EXPECT_DEATH(c.use(unlocked_again), "m_is_locked") << c.name << " after unlock";
    }
}

}  // namespace
