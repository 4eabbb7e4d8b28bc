#include "store_dump.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "file_snapshot.h"
#include "loaded_store_check.h"
#include "message.h"
#include "message_serialization.h"
#include "pg_snapshot.h"
#include "server_log.h"
#include "server_options.h"

namespace {

// Any name would do: the server lets every user in.
constexpr char DUMP_USER[] = "dump";
// The output's buffer: few writes for a large store.
constexpr std::size_t OUTPUT_BUFFER = 1 << 16;

// A failed write of the dump; what() is the whole text.
class DumpWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The first walk: whether the protocol can carry every name, key and value.
class DumpCheck final : public StoreLoader {
  public:
    explicit DumpCheck(const std::string &name) : m_check(name) {}
    void table(const std::string &name) override { m_check.table(name); }
    void cell(const std::string &key, const std::string &value) override {
        m_check.cell(key, value);
    }
    // Throws StoreError for the first place that failed.
    void finish() { m_check.finish(); }

  private:
    LoadedStoreCheck m_check;
};

// The second walk: the requests, each encoded as a client would send it.
class DumpWriter final : public StoreLoader {
  public:
    explicit DumpWriter(std::FILE *out) : m_out(out) {}

    void table(const std::string &name) override {
        m_table = name;
        write(Message(MessageType::CREATE, {name}));
        ++m_tables;
    }
    void cell(const std::string &key, const std::string &value) override {
        write(Message(MessageType::PUSH, {value}));
        write(Message(MessageType::SET, {m_table, key}));
        ++m_cells;
    }

    // Throws DumpWriteError, or InvalidMessage for what the check let by.
    void write(const Message &request) {
        MessageSerialization::encode(request, m_line);
        if (std::fwrite(m_line.data(), 1, m_line.size(), m_out) != m_line.size()) {
            fail();
        }
    }
    void flush() {
        if (std::fflush(m_out) != 0) {
            fail();
        }
    }

    std::size_t tables() const { return m_tables; }
    std::size_t cells() const { return m_cells; }

  private:
    [[noreturn]] static void fail() {
        throw DumpWriteError(std::string("cannot write the dump: ") + std::strerror(errno));
    }

    std::FILE *const m_out;
    std::string m_line;
    std::string m_table;
    std::size_t m_tables = 0;
    std::size_t m_cells = 0;
};

}  // namespace

StoreDump::StoreDump(const std::string &store, std::FILE *out, std::FILE *err)
    : m_store(store), m_out(out), m_err(err) {}

int StoreDump::run() {
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(m_out, nullptr, _IOFBF, OUTPUT_BUFFER);
    try {
        if (is_postgresql_uri(m_store)) {
            PgSnapshot snapshot(m_store);
            dump(snapshot.target(), [&](StoreLoader &loader) {
                snapshot.walk([&](const std::string &name) { loader.table(name); },
                              [&](const std::string &key, const std::string &value) {
                                  loader.cell(key, value);
                              });
            });
        } else {
            FileSnapshot snapshot(m_store);
            dump(m_store, [&](StoreLoader &loader) { snapshot.walk(loader); });
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(m_err, "table_server: %s\n", e.what());
        return 1;
    }
}

template <typename Walk>
void StoreDump::dump(const std::string &name, const Walk &walk) {
    DumpCheck check(name);
    walk(check);
    check.finish();

    DumpWriter writer(m_out);
    writer.write(Message(MessageType::LOGIN, {DUMP_USER}));
    walk(writer);
    writer.write(Message(MessageType::BYE, {}));
    writer.flush();
    std::fprintf(m_err, "table_server: dumped %s and %s of table store %s\n",
                 count_of(writer.tables(), "table").c_str(),
                 count_of(writer.cells(), "cell").c_str(), name.c_str());
}
