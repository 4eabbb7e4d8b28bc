/*
 * Stores each cell as one heap block and keeps only its pointer in the hash set, so the blocks are
 * made and freed by hand here. find() returns a view straight into a block; set() overwrites or
 * replaces that block, which is what ends the view.
 */
#include "cell_map.h"

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace {

// glibc's malloc on 64-bit machines: a size word before each block, blocks
// in steps of 16 bytes, and none smaller than 32.
std::size_t heap_block(std::size_t bytes) {
    constexpr std::size_t HEADER = 8;
    constexpr std::size_t STEP = 16;
    constexpr std::size_t SMALLEST = 32;
    // Rounds up with the header included: 25 bytes give (25 + 8 + 15) / 16 * 16 = 48.
    const std::size_t block = (bytes + HEADER + STEP - 1) / STEP * STEP;
    return block < SMALLEST ? SMALLEST : block;
}

}  // namespace

CellMap::~CellMap() {
    for (const Slot &slot : m_cells) {
        free_cell(slot.cell);
    }
}

std::size_t CellMap::block_cost(std::size_t key_size, std::size_t value_size) {
    return heap_block(sizeof(Cell) + key_size + value_size);
}

std::size_t CellMap::Hash::operator()(std::string_view key) const {
    return std::hash<std::string_view>()(key);
}

std::optional<std::string_view> CellMap::find(std::string_view key) const {
    const auto found = m_cells.find(key);
    if (found == m_cells.end()) {
        return std::nullopt;
    }
    return found->cell->value();
}

void CellMap::set(std::string_view key, std::string_view value) {
    const auto found = m_cells.find(key);
    // A value of equal length fits the same block, so this path allocates nothing and cannot fail.
    if (found != m_cells.end() && found->cell->value_size == value.size()) {
        std::memcpy(found->cell->bytes() + key.size(), value.data(), value.size());
        return;
    }
    // made owns the new block until the set holds it, so an insert that throws while growing leaks
    // nothing.
    std::unique_ptr<Cell, void (*)(Cell *)> made(make_cell(key, value), free_cell);
    if (found != m_cells.end()) {
        free_cell(found->cell);
        // The slot is changed in place: the key bytes are equal, so its hash still holds.
        found->cell = made.release();
        return;
    }
    m_cells.insert(Slot{made.get()});
    made.release();
}

CellMap::Cell *CellMap::make_cell(std::string_view key, std::string_view value) {
    constexpr std::size_t LONGEST = std::numeric_limits<std::uint32_t>::max();
    if (key.size() > LONGEST || value.size() > LONGEST) {
        throw std::length_error("a cell's key or value is 4 GiB or more");
    }
    void *block = ::operator new(sizeof(Cell) + key.size() + value.size());
    Cell *cell = new (block) Cell{static_cast<std::uint32_t>(key.size()),
                                  static_cast<std::uint32_t>(value.size())};
    std::memcpy(cell->bytes(), key.data(), key.size());
    std::memcpy(cell->bytes() + key.size(), value.data(), value.size());
    return cell;
}

void CellMap::free_cell(Cell *cell) { ::operator delete(cell); }
