#include "stored_table.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MemoryBudget, RefusesWhatWouldPassTheLimitWhateverTheCharge) {
    constexpr std::size_t LIMIT = 1000;
    struct Case {
        const char *name;
        std::size_t held;  // reserved before
        std::size_t asked;
        bool granted;
    };
    const Case cases[] = {
        {"up to the limit", 400, 600, true},
        {"one byte past it", 400, 601, false},
        {"nothing at the limit", LIMIT, 0, true},
        {"one byte at the limit", LIMIT, 1, false},
        {"more than the limit", 0, LIMIT + 1, false},
        {"a size that would wrap", 1, SIZE_MAX, false},
    };
    for (const Case &c : cases) {
        MemoryBudget budget(LIMIT);
        ASSERT_TRUE(budget.reserve(c.held)) << c.name;
        EXPECT_EQ(budget.reserve(c.asked), c.granted) << c.name;
        EXPECT_EQ(budget.used(), c.held + (c.granted ? c.asked : 0)) << c.name;
        EXPECT_EQ(budget.take_refusals(), c.granted ? 0u : 1u) << c.name;
    }
}

// Plain writes in flight on one key end in any order, each kept or not: the
// one the store kept last stays, no end may need more than was reserved
// (which would pass the limit), and once all have ended the key holds and is
// charged as if its last kept value had been
// written alone.
TEST(StoredTable, WritesInFlightOnOneKeyReserveForTheDearestEndInAnyOrder) {
    const std::array<std::string, 3> values = {std::string(10, 's'), std::string(900, 'b'),
                                               std::string(400, 'm')};
    const std::string committed(500, 'c');
    std::array<std::size_t, 3> order = {0, 1, 2};
    do {
        for (unsigned kept_mask = 0; kept_mask < 8; ++kept_mask) {
            const std::string shown = "order " + std::to_string(order[0]) +
                                      std::to_string(order[1]) + std::to_string(order[2]) +
                                      " kept " + std::to_string(kept_mask);
            MemoryBudget budget(SIZE_MAX);
            StoredTable table(budget, 0);
            ASSERT_TRUE(table.set_committed("k", committed));
            for (const std::string &value : values) {
                ASSERT_TRUE(table.reserve("k", value)) << shown;
            }
            // The store keeps the writes in the order they were reserved;
            // they end in any order, and the last one it kept stays.
            std::string last = committed;
            for (std::size_t i = 0; i < values.size(); ++i) {
                last = (kept_mask >> i & 1) != 0 ? values[i] : last;
            }
            for (std::size_t i : order) {
                const bool kept = (kept_mask >> i & 1) != 0;
                const std::size_t before = budget.used();
                table.end_reserved("k", values[i], i + 1, kept);
                EXPECT_LE(budget.used(), before) << shown;
            }
            EXPECT_EQ(table.get("k"), last) << shown;
            MemoryBudget alone(SIZE_MAX);
            StoredTable written(alone, 0);
            ASSERT_TRUE(written.set_committed("k", last));
            EXPECT_EQ(budget.used(), alone.used()) << shown;
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// The heap in use by this process, by the allocator's count.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// What a table is charged must cover the heap it takes, its hash sets'
// slots as they grow included, or the memory limit would not bound the
// process. Checked as the cells come in, committed or tentative, small and
// large, and written again with other sizes (a std::string keeps its buffer
// when its value shrinks, so the charge must not drop below it).
TEST(StoredTable, ItsChargeCoversTheHeapItTakesAsItGrows) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep no count of their own heap";
#endif
    struct Case {
        const char *name;
        int keys;
        std::size_t value_size;
        bool tentative;
        std::size_t rewritten_size;  // 0: not written again
    };
    const Case cases[] = {
        {"small values", 200000, 16, false, 0},
        {"empty values", 100000, 0, false, 0},
        {"values past a page", 2000, 5000, false, 0},
        {"tentative values", 50000, 16, true, 0},
        {"values written again, longer", 50000, 16, false, 40},
        {"values written again, shorter", 50000, 40, false, 3},
        {"tentative values written again, shorter", 2000, 5000, true, 3},
    };
    for (const Case &c : cases) {
        MemoryBudget budget(SIZE_MAX);
        const std::size_t before = heap_in_use();
        auto table = std::make_unique<StoredTable>(budget, StoredTable::empty_cost());
        ASSERT_TRUE(budget.reserve(StoredTable::empty_cost()));
        const auto write = [&](int i, std::size_t size) {
            const std::string key = "key" + std::to_string(i);
            const std::string value(size, 'v');
            return c.tentative ? table->set_tentative(key, value) : table->set_committed(key, value);
        };
        for (int i = 0; i < c.keys; ++i) {
            ASSERT_TRUE(write(i, c.value_size)) << c.name;
            if (i % 1000 == 0) {
                ASSERT_LE(heap_in_use(), before + budget.used()) << c.name << ", key " << i;
            }
        }
        for (int i = 0; c.rewritten_size != 0 && i < c.keys; ++i) {
            ASSERT_TRUE(write(i, c.rewritten_size)) << c.name;
        }
        EXPECT_LE(heap_in_use(), before + budget.used()) << c.name;
        table.reset();
        EXPECT_EQ(budget.used(), 0u) << c.name;
    }
}

// Plain writes from many threads on one table, some to keys of their own and
// some to keys that all of them write: each key ends with a value that one
// of them wrote last, and the table is charged as if its final cells had been
// written alone. The thread sanitizer sees any access that a shard's lock
// does not order.
TEST(StoredTable, WritersOnManyThreadsKeepEachKeysValueAndItsCharge) {
    constexpr int THREADS = 4;
    constexpr int OWN_KEYS = 2000;
    constexpr int SHARED_KEYS = 50;
    constexpr int ROUNDS = 4;
    MemoryBudget budget(SIZE_MAX);
    StoredTable table(budget, 0);
    const auto own_value = [](int thread, int key, int round) {
        return std::string(static_cast<std::size_t>(1 + (key + round) % 30),
                           static_cast<char>('a' + thread));
    };
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                for (int k = 0; k < OWN_KEYS; ++k) {
                    const std::string own = "own" + std::to_string(t) + "." + std::to_string(k);
                    EXPECT_TRUE(table.set_committed(own, own_value(t, k, round)));
                    const std::string shared = "shared" + std::to_string(k % SHARED_KEYS);
                    EXPECT_TRUE(table.set_committed(shared, std::string(1 + t, 's')));
                    EXPECT_TRUE(table.get(shared).has_value());
                }
            }
        });
    }
    for (std::thread &writer : writers) {
        writer.join();
    }
    MemoryBudget alone(SIZE_MAX);
    StoredTable written(alone, 0);
    for (int t = 0; t < THREADS; ++t) {
        for (int k = 0; k < OWN_KEYS; ++k) {
            const std::string own = "own" + std::to_string(t) + "." + std::to_string(k);
            ASSERT_EQ(table.get(own), own_value(t, k, ROUNDS - 1)) << own;
            ASSERT_TRUE(written.set_committed(own, own_value(t, k, ROUNDS - 1)));
        }
    }
    for (int k = 0; k < SHARED_KEYS; ++k) {
        const std::string shared = "shared" + std::to_string(k);
        const std::optional<std::string> value = table.get(shared);
        ASSERT_TRUE(value.has_value()) << shared;
        ASSERT_GE(value->size(), 1u) << shared;
        ASSERT_LE(value->size(), static_cast<std::size_t>(THREADS)) << shared;
        ASSERT_EQ(*value, std::string(value->size(), 's')) << shared;
        ASSERT_TRUE(written.set_committed(shared, *value));
    }
    EXPECT_EQ(budget.used(), alone.used());
}

}  // namespace
