#include "cell_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every write in turn, checked against a std::map after each one, so that a
// value moved to a new block, or written over in place, is seen at once.
TEST(CellMap, KeepsEachKeysLastValueWhateverItsSize) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> writes;
    };
    const std::string zeros("\0a\0", 3);
    const Case cases[] = {
        {"a new key", {{"k", "v"}}},
        {"the same size again", {{"k", "aaaa"}, {"k", "bbbb"}}},
        {"a longer value", {{"k", "v"}, {"k", std::string(4096, 'l')}}},
        {"a shorter value", {{"k", std::string(100, 'l')}, {"k", "s"}}},
        {"an empty value, and back", {{"k", "v"}, {"k", ""}, {"k", "w"}}},
        {"an empty key", {{"", "v"}, {"", "vv"}}},
        {"keys that differ in a zero byte", {{zeros, "1"}, {std::string("\0a\1", 3), "2"}}},
        {"a key that is a prefix of another", {{"ab", "1"}, {"abc", "2"}, {"ab", "3"}}},
        {"bytes of every value", {{"\xff\x80", std::string("\x01\xfe\0", 3)}}},
    };
    for (const Case &c : cases) {
        CellMap cells;
        std::map<std::string, std::string> expected;
        for (const auto &[key, value] : c.writes) {
            cells.set(key, value);
            expected[key] = value;
            ASSERT_EQ(cells.size(), expected.size()) << c.name;
            for (const auto &[k, v] : expected) {
                ASSERT_EQ(cells.find(k), std::optional<std::string_view>(v)) << c.name;
            }
        }
        EXPECT_EQ(cells.find("absent"), std::nullopt) << c.name;
    }
}

// Many keys, so that the set grows many times and moves its slots, each
// then written again with a value of another size or of the same.
TEST(CellMap, FindsEveryCellAfterTheSetGrows) {
    constexpr int KEYS = 100000;
    const auto value_of = [](int i, int round) {
        return std::string(static_cast<std::size_t>((i + round) % 40), static_cast<char>('a' + round));
    };
    CellMap cells;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < KEYS; ++i) {
            cells.set("k" + std::to_string(i), value_of(i, round * (i % 2)));
        }
        ASSERT_EQ(cells.size(), static_cast<std::size_t>(KEYS));
        for (int i = 0; i < KEYS; ++i) {
            ASSERT_EQ(cells.find("k" + std::to_string(i)), value_of(i, round * (i % 2)))
                << "round " << round << ", key " << i;
        }
    }
    EXPECT_EQ(cells.find("k" + std::to_string(KEYS)), std::nullopt);
}

}  // namespace
