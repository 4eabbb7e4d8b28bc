#include "stored_table.h"

namespace {

// A map node (links, colour and two string headers) plus the allocator's
// headers for it and for string bodies too long to live inside the header.
constexpr std::size_t CELL_OVERHEAD = 160;

// Holds a Table's lock for one operation.
class Locked {
  public:
    explicit Locked(Table &table) : m_table(table) { m_table.lock(); }
    ~Locked() { m_table.unlock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

  private:
    Table &m_table;
};

// A tentative change costs its cell and the Charge node that follows it.
std::size_t tentative_cost(const std::string &key, const std::string &value) {
    return cell_cost(key, value) + key.size() + CELL_OVERHEAD;
}

}  // namespace

std::size_t cell_cost(const std::string &key, const std::string &value) {
    return key.size() + value.size() + CELL_OVERHEAD;
}

bool MemoryBudget::reserve(std::size_t bytes) {
    std::size_t used = m_used.load(std::memory_order_relaxed);
    do {
        if (bytes > m_limit - used) {
            m_refusals.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    } while (!m_used.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void MemoryBudget::release(std::size_t bytes) {
    m_used.fetch_sub(bytes, std::memory_order_relaxed);
}

StoredTable::StoredTable(const std::string &name, MemoryBudget &budget, std::size_t base)
    : m_table(name), m_budget(budget), m_charged(base) {}

StoredTable::~StoredTable() { m_budget.release(m_charged); }

std::string StoredTable::get(const std::string &key) {
    Locked locked(m_table);
    return m_table.get(key);
}

std::size_t StoredTable::committed_cost(const std::string &key) {
    return m_table.has_key(key) ? cell_cost(key, m_table.get(key)) : 0;
}

bool StoredTable::set_tentative(const std::string &key, const std::string &value) {
    Locked locked(m_table);
    const std::size_t cost = tentative_cost(key, value);
    auto found = m_charges.find(key);
    const std::size_t before = found == m_charges.end() ? 0 : found->second.tentative;
    if (cost > before && !m_budget.reserve(cost - before)) {
        return false;
    }
    if (found == m_charges.end()) {
        // No tentative value yet, so has_key and get see the committed one.
        found = m_charges.emplace(key, Charge{cost, committed_cost(key)}).first;
    }
    m_table.set(key, value);
    m_budget.release(before > cost ? before - cost : 0);
    m_charged += cost - before;
    found->second.tentative = cost;
    return true;
}

bool StoredTable::set_committed(const std::string &key, const std::string &value) {
    Locked locked(m_table);
    const std::size_t cost = cell_cost(key, value);
    const std::size_t before = committed_cost(key);
    if (cost > before && !m_budget.reserve(cost - before)) {
        return false;
    }
    m_table.set(key, value);
    m_table.commit_changes();
    m_budget.release(before > cost ? before - cost : 0);
    m_charged += cost - before;
    return true;
}

void StoredTable::commit() {
    Locked locked(m_table);
    m_table.commit_changes();
    // What stays is the new cell; the cell it replaced and the Charge node go.
    std::size_t freed = 0;
    for (const auto &[key, charge] : m_charges) {
        freed += charge.replaced + key.size() + CELL_OVERHEAD;
    }
    m_charges.clear();
    m_budget.release(freed);
    m_charged -= freed;
}

void StoredTable::rollback() {
    Locked locked(m_table);
    m_table.rollback_changes();
    std::size_t freed = 0;
    for (const auto &entry : m_charges) {
        freed += entry.second.tentative;
    }
    m_charges.clear();
    m_budget.release(freed);
    m_charged -= freed;
}
