/*
 * Gathers the cells of a load into batches and checks each batch through a future kept in a queue.
 * A batch starts when it is full, when the next table begins or when the load ends. Results are
 * taken from the oldest on, so the failure reported is the first in load order. The caller must
 * end with finish(), since a failure shows only when its result is taken.
 */
#include "loaded_store_check.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <system_error>
#include <thread>

#include "file_store.h"
#include "message.h"
#include "message_serialization.h"

namespace {

// A batch is a few milliseconds of checking, and the batches in flight hold
// copies of their cells, so their bytes are bounded too.
constexpr std::size_t BATCH_CELLS = 4096;
constexpr std::size_t BATCH_BYTES = 1 << 20;

bool sendable(MessageType type, std::initializer_list<std::string> arguments) {
    return MessageSerialization::can_send(Message(type, arguments));
}

}  // namespace

std::string quoted_for_log(const std::string &text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < SHOWN_BYTES; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte > 0x7e || byte == '"' || byte == '\\') {
            // Room for the backslash, the x, two digits and the terminating null: a newline
            // becomes \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '"';
    if (text.size() > SHOWN_BYTES) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

// One thread is left to the load: 8 hardware threads allow 7 batches at once. An unknown count is
// reported as 0, raised to 2, and allows 1.
LoadedStoreCheck::LoadedStoreCheck(const std::string &path)
    : m_path(path), m_most_running(std::max(2u, std::thread::hardware_concurrency()) - 1) {}

void LoadedStoreCheck::table(const std::string &name) {
    // The queued cells belong to the previous table, so they must leave before m_filling.table
    // changes.
    start_batch();
    if (!sendable(MessageType::CREATE, {name})) {
        finish();  // an earlier cell's failure comes first
        throw StoreError("table store " + m_path + " is corrupt: invalid table name " +
                         quoted_for_log(name));
    }
    m_filling.table = name;
}

void LoadedStoreCheck::cell(const std::string &key, const std::string &value) {
    m_filling.cells.emplace_back(key, value);
    m_filling_bytes += key.size() + value.size();
    // Tested after the cell is added, so a batch may pass the byte limit by its last cell.
    if (m_filling.cells.size() >= BATCH_CELLS || m_filling_bytes >= BATCH_BYTES) {
        start_batch();
    }
}

void LoadedStoreCheck::finish() {
    start_batch();
    while (!m_running.empty()) {
        end_oldest();
    }
}

std::string LoadedStoreCheck::failure_in(const Batch &batch) {
    for (const auto &[key, value] : batch.cells) {
        if (!sendable(MessageType::GET, {batch.table, key})) {
            return "invalid key " + quoted_for_log(key) + " in table " +
                   quoted_for_log(batch.table);
        }
        if (!sendable(MessageType::DATA, {value})) {
            return "the value at key " + quoted_for_log(key) + " in table " +
                   quoted_for_log(batch.table) + " cannot be sent";
        }
    }
    return {};
}

void LoadedStoreCheck::start_batch() {
    if (m_filling.cells.empty()) {
        return;
    }
    if (m_running.size() >= m_most_running) {
        end_oldest();
    }
    auto batch = std::make_shared<Batch>(Batch{m_filling.table, {}});
    // The swap moves the cells without copying them and leaves m_filling.cells empty for the next
    // batch.
    batch->cells.swap(m_filling.cells);
    m_filling_bytes = 0;
    try {
        m_running.push_back(std::async(std::launch::async, [batch] { return failure_in(*batch); }));
    } catch (const std::system_error &) {
        // A promise already fulfilled gives this result its place in the queue, so failures keep
        // the order of the load.
        std::promise<std::string> checked;
        checked.set_value(failure_in(*batch));
        m_running.push_back(checked.get_future());
    }
}

void LoadedStoreCheck::end_oldest() {
    // get() may be called only once on a future, so the entry is removed before a failure is
    // thrown.
    const std::string failure = m_running.front().get();
    m_running.pop_front();
    if (!failure.empty()) {
        throw StoreError("table store " + m_path + " is corrupt: " + failure);
    }
}
