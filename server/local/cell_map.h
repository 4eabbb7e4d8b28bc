// CellMap: the committed cells of one part of a served table, a hash set of
// pointers to one heap block per cell that holds both lengths, the key and
// the value.
//
// A std::map of two std::strings costs a tree node and, for a value past the
// small-string buffer, a second block; here a cell is one block, and the set
// holds a pointer and one byte of metadata per slot. The order of the keys is
// not kept.
//
// Threads: none of its own; its owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

class CellMap {
  public:
    CellMap() = default;
    ~CellMap();
    CellMap(const CellMap &) = delete;
    CellMap &operator=(const CellMap &) = delete;

    // The value of key, valid until the next set(); none when it has none.
    std::optional<std::string_view> find(std::string_view key) const;
    // Makes value the value of key. Throws std::length_error for a key or
    // value of 4 GiB or more and std::bad_alloc when memory runs out; the
    // map is unchanged then.
    void set(std::string_view key, std::string_view value);
    std::size_t size() const { return m_cells.size(); }

    // What a cell's block costs on the heap, its allocator's header and
    // rounding included.
    static std::size_t block_cost(std::size_t key_size, std::size_t value_size);
    // The most the set's slots cost per cell: a slot is a pointer and about
    // a byte of metadata (9 B), and the set doubles its slots when 7/8 of
    // them are in use, holding the old and the new while it moves its
    // cells: 3 × 9 B / (7/8), some 31 B per cell at that moment.
    static constexpr std::size_t SLOT_COST = 32;
    // What the set's first slots cost, with their allocator's header: its
    // first cell makes room for 29 at once.
    static constexpr std::size_t FIRST_SLOTS_COST = 320;

  private:
    struct Cell {
        std::uint32_t key_size;
        std::uint32_t value_size;
        // The key's bytes follow, then the value's.
        char *bytes() { return reinterpret_cast<char *>(this + 1); }
        const char *bytes() const { return reinterpret_cast<const char *>(this + 1); }
        std::string_view key() const { return {bytes(), key_size}; }
        std::string_view value() const { return {bytes() + key_size, value_size}; }
    };
    // A cell may move to a new block when its value changes size; its key,
    // which is all that hashing and equality see, stays the same.
    struct Slot {
        mutable Cell *cell;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const;
        std::size_t operator()(const Slot &slot) const { return (*this)(slot.cell->key()); }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(const Slot &a, const Slot &b) const {
            return a.cell->key() == b.cell->key();
        }
        bool operator()(std::string_view key, const Slot &slot) const {
            return key == slot.cell->key();
        }
        bool operator()(const Slot &slot, std::string_view key) const {
            return key == slot.cell->key();
        }
    };
    static Cell *make_cell(std::string_view key, std::string_view value);
    static void free_cell(Cell *cell);

    boost::unordered_flat_set<Slot, Hash, Equal> m_cells;
};
