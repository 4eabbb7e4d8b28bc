#include "stored_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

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
            StoredTable table("t", budget, 0);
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
            StoredTable written("t", alone, 0);
            ASSERT_TRUE(written.set_committed("k", last));
            EXPECT_EQ(budget.used(), alone.used()) << shown;
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
