// local/: the sessions on the tables in the server's memory; uses core/ and lib/.
//
// LocalSession: a ProtocolSession on the server's own tables, a TableRegistry.
//
// A transaction owns each table from its first successful use of it until
// COMMIT or rollback; a plain GET or SET owns its table for the request
// alone. A request whose table another session owns parks until it is
// granted. A wait that would close a cycle rolls the waiting transaction
// back, and a rollback removes the tables that the transaction created.
//
// With a ChangeSink (a file store), memory stays where reads come from, and
// every change is handed to the sink first: its OK, and the change in
// memory, wait until the sink has kept it, so no read shows a value the sink
// may still lose. A plain SET reserves its memory, then is applied by its
// completion, on the session's thread (or the sink's, for a session whose
// Waker names none), in the order the sink keeps the writes, which the
// completion tells; its table stays free for other plain requests meanwhile,
// and the session reads ahead behind it (see ProtocolSession's Read-ahead).
// A CREATE, and a plain SET that creates its table, keep the new table owned
// until the answer; a COMMIT keeps its transaction's tables until then and publishes
// them, or rolls the transaction back when the sink could not keep it. A
// change the sink did not keep is answered FAILED and leaves nothing behind.
// One whose fate the sink cannot tell leaves nothing in memory either, and
// gets no answer: the session ends, as its connection does.
// The sink's copy of a transaction's changes is charged to the tables'
// budget until the sink has answered: a COMMIT that cannot pay for it is
// answered FAILED and rolled back.
//
// A COMMIT does a bounded amount of work per turn: between turns it parks and
// wakes itself at once, so that its thread serves other sessions, and it
// awaits its next turn as it would a store's answer (it cannot be withdrawn).
// Its tables stay owned until the last turn, so nobody sees it in part.
//
// Threads: as ProtocolSession.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "change_outbox.h"
#include "change_sink.h"
#include "message.h"
#include "mutex.h"
#include "protocol_session.h"
#include "table_registry.h"
#include "waker.h"

class LocalSession final : public ProtocolSession {
  public:
    // The work one turn of a COMMIT may do before its thread serves others,
    // in the units of cell_cost: some thousands of small cells, a few
    // milliseconds.
    static constexpr std::size_t COMMIT_TURN = 256 * 1024;

    // waker must outlive the session, and so must store when one is given.
    // commit_turn bounds a COMMIT's turns (tests make them small).
    LocalSession(TableRegistry &tables, Waker &waker, ChangeSink *store = nullptr,
                 std::size_t commit_turn = COMMIT_TURN);
    // Rolls back an open transaction and withdraws a parked request.
    ~LocalSession() override;
    LocalSession(const LocalSession &) = delete;
    LocalSession &operator=(const LocalSession &) = delete;

    // True while the transaction owns at least one table.
    bool holds_tables() const override { return !m_held.empty(); }

    // Rolls back the open transaction, if any, releases its tables and removes
    // those it created; withdraws a parked request, whose reply never comes.
    // For a connection that ends, or a transaction that ran out of time.
    void abort_transaction() override;

  private:
    struct Held {
        std::shared_ptr<TableEntry> entry;
        bool created;
    };
    // A table taken for one request: entry is null when the request cannot go
    // on, and then refusal is its reply (FAILED, or parked).
    struct Taken {
        std::shared_ptr<TableEntry> entry;
        bool newly_owned = false;
        bool created = false;
        Reply refusal;
    };

    Reply create(const Message &request) override;
    Reply get(const Message &request) override;
    Reply set(const Message &request) override;
    Reply commit() override;

    // A plain SET when a store keeps the changes.
    Reply store_plain_set(const Message &request, const std::string &value);
    // Reserves the cell and counts the write in flight on the table; false
    // when the budget cannot pay. Precondition: as for
    // TableRegistry::begin_write.
    bool begin_set(TableEntry &entry, const std::string &key, const std::string &value);
    // Hands a begun write to the store for request; the reply is parked.
    // Precondition: no lock of the registry or the table is held, since the
    // store may complete the write at once.
    Reply submit_set(const std::shared_ptr<TableEntry> &entry, const Message &request,
                     const std::string &key, const std::string &value);
    // Hands batch to the store for request; the reply is parked. charge is
    // what the registry's budget holds for the batch, given back once the
    // store has answered.
    Reply submit(const Message &request, ChangeBatch batch, std::size_t charge);
    // Submits one batch to the store, naming the session's thread.
    void hand_to_store(ChangeBatch batch, ChangeCallback done);

    // A COMMIT works in turns, each bounded by an allowance, so that one
    // large transaction does not hold up its worker's other connections.
    // With a store it first copies, for the store, each held table's
    // tentative changes and every table it created; then it publishes the
    // changes, table by table. Its tables stay owned until the last turn, so
    // nobody sees a commit in part.
    struct Committing {
        enum class Stage { copying, storing, publishing };
        Stage stage = Stage::publishing;
        std::size_t table = 0;       // index in m_held of the next table to work on
        bool copying_table = false;  // the batch's last entry is that table's
        StoredTable::CopyCursor cursor;
        ChangeBatch batch;
        std::size_t charge = 0;  // reserved for the copy
    };
    // What a copy of the transaction's changes may cost.
    std::size_t copy_charge();
    // One turn of copying; hands the batch to the store after the last one.
    Reply copy_changes();
    // Publishes the transaction's changes while allowance lasts; once all
    // are, releases its tables, ends it and returns true.
    bool publish(std::size_t allowance);
    // Ends a turn of the COMMIT: parks it and wakes the session at once, so
    // that its thread serves others first. Like a store's answer, the next
    // turn cannot be withdrawn.
    Reply end_turn();
    // The store's answer came for a plain change, which may have made
    // m_creating: that table stays if the change was kept and goes if not.
    // True when the change was kept.
    bool end_creation(const StoreResult &answer);

    // Takes the table for the request (see TableRegistry::acquire), parking
    // it when the table is busy. A transaction keeps what it takes.
    Taken take(const Message &request, TableRegistry::Mode mode);
    // For a plain request on an existing table that nobody owns or waits for:
    // runs use on its data at once and returns true; else returns false.
    template <class Use>
    bool run_plain_if_free(const Message &request, Use use);
    // Ends a request's use of its table: a plain request always gives it up,
    // a transaction only what this request took and could not use.
    void give_back(const Taken &taken, bool used);

    TableRegistry &m_tables;
    LockHolder m_holder;
    std::vector<Held> m_held;                 // tables owned by the open transaction
    std::shared_ptr<TableEntry> m_parked_on;  // the table a parked request waits for
    // The table the last plain request ran on at once, kept so that the next
    // one on it skips the registry's lookup and its mutex. Such a table is
    // never removed: only its creator removes a table (a transaction rolled
    // back, a creation the store did not keep), and that owns it from its
    // creation on.
    std::shared_ptr<TableEntry> m_recent;
    ChangeSink *const m_store;  // null: the changes live in memory alone
    // Where the store's answers go; null: the store's own thread.
    SessionThread *const m_thread;
    const std::size_t m_commit_turn;
    // A table made by a plain request that awaits the store's answer.
    std::shared_ptr<TableEntry> m_creating;
    std::optional<Committing> m_commit;  // a COMMIT under way
};

// Opens Sessions on one registry's tables, whose changes store keeps when
// one is given; tables and store must outlive the sessions, and so must the
// factory. The sessions of one SessionThread share a ChangeOutbox, which
// hands their changes to store once per turn.
class LocalSessionFactory final : public SessionFactory {
  public:
    explicit LocalSessionFactory(TableRegistry &tables, ChangeSink *store = nullptr);
    ~LocalSessionFactory() override;
    // Any thread.
    std::unique_ptr<ProtocolSession> open(Waker &waker) override EXCLUDES(m_mutex);

  private:
    // The sink for the sessions of thread: its outbox, made on first use.
    ChangeSink *sink_for(SessionThread *thread) EXCLUDES(m_mutex);

    TableRegistry &m_tables;
    ChangeSink *const m_store;
    Mutex m_mutex;
    std::map<SessionThread *, std::unique_ptr<ChangeOutbox>> m_outboxes GUARDED_BY(m_mutex);
};
