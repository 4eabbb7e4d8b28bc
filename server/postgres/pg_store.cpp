#include "pg_store.h"

#include <algorithm>
#include <cassert>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "event_loop.h"
#include "pg_connection.h"
#include "pg_loop.h"
#include "pg_store_ops.h"
#include "task.h"

const char *const STORE_UNAVAILABLE = "store unavailable";
const char *const STORE_BUSY = "store busy";

namespace {

using PlainWork = std::function<Task<StoreResult>(PgLink &)>;
using TxWork = std::function<Task<StoreResult>(PgLink &, TxProgress &)>;

StoreResult failed(const char *text, bool rolled_back) {
    StoreResult result;
    result.status = StoreStatus::failed;
    result.error = rollback_text(text, rolled_back);
    result.rolled_back = rolled_back;
    return result;
}

}  // namespace

// One pooled connection, and what serves on it. The loop's thread alone.
struct PgStoreSlot {
    // Bounds the calls of the slot's connection: set for each operation,
    // cut short by a given-up transaction or the stop.
    std::shared_ptr<PgLimit> limit = std::make_shared<PgLimit>();
    std::unique_ptr<PgLink> link;
    bool running = false;  // inside an operation's statements
    std::shared_ptr<PgTransaction::State> tx;  // the transaction it serves, if any
};

// The loop's thread alone, as everything of the core but what run_in(),
// drop() and the others post to it.
struct PgTransaction::State {
    struct Op {
        TxWork work;
        StoreCallback done;
        StoreDeadline deadline;
        bool ends;  // commit
    };
    std::optional<Op> pending;
    PgStoreSlot *bound = nullptr;  // from its first operation to its end
    bool dropped = false;
    bool ended = false;
    TxProgress progress;
};

// The pool, driven by one thread that runs the store's loop: every call
// waits there as a suspended task. Work waits for a connection in first-in
// first-out order, each item with a timer that fails it when its deadline
// passes first. The public functions post to the loop and return.
class PgStoreCore {
  public:
    using State = PgTransaction::State;

    PgStoreCore(const PgSettings &settings, std::size_t pool_size);
    ~PgStoreCore() { stop(); }
    PgStoreCore(const PgStoreCore &) = delete;
    PgStoreCore &operator=(const PgStoreCore &) = delete;

    void run_plain(PlainWork work, StoreDeadline deadline, StoreCallback done);
    void run_in(const std::shared_ptr<State> &tx, State::Op op);
    void drop(const std::shared_ptr<State> &tx);
    void stop_soon();
    // From the thread that owns the store: ends the loop's thread.
    void stop();
    const PgStoreStats &stats() const { return m_stats; }

  private:
    // Work waiting for a connection: a plain operation, or a transaction's
    // first operation (then tx is set and the work is its pending one).
    struct Waiting {
        PlainWork plain;
        StoreCallback done;
        std::shared_ptr<State> tx;
        StoreDeadline deadline;
        EventLoop::TimerId timer;
    };

    // The loop's thread, from here on.
    void enqueue(Waiting waiting);
    void expire(std::list<Waiting>::iterator waiting);
    // Answers work that no connection will serve, with text; a transaction
    // ends with it.
    void refuse(Waiting &waiting, const char *text);
    void set_waiting_gauge();
    // Gives idle connections to waiting work, oldest first.
    void dispatch();
    void start(PgStoreSlot &slot, Waiting next);
    Task<> serve_plain(PgStoreSlot &slot, PlainWork work, StoreDeadline deadline,
                       StoreCallback done);
    // Runs the transaction's pending operation, or its rollback once it is
    // given up.
    Task<> serve_transaction(PgStoreSlot &slot, std::shared_ptr<State> tx);
    // The operation's result; a failure other than PostgreSQL's (memory)
    // leaves its outcome unknown and drops the connection.
    Task<StoreResult> guarded(PgStoreSlot &slot, Task<StoreResult> operation);
    // Marks the slot busy with an operation whose calls end by the deadline
    // (and the stop's cut).
    void before_operation(PgStoreSlot &slot, StoreDeadline deadline);
    void release(PgStoreSlot &slot);
    void begin_stop();
    // Brings the end of every call forward to at, unless it is earlier.
    void cut_all(StoreDeadline at);
    // Tells the log of an answer whose outcome is unknown.
    void note(const StoreResult &result) const;

    const PgSettings m_settings;
    const std::string m_target;
    PgLoop m_loop;
    // The limit of the names' connection, cut by the stop alone.
    const std::shared_ptr<PgLimit> m_names_limit = std::make_shared<PgLimit>();
    PgNames m_names;
    std::vector<std::unique_ptr<PgStoreSlot>> m_slots;
    // The slots serving nothing, the most recently used last.
    std::vector<PgStoreSlot *> m_idle;
    std::list<Waiting> m_waiting;
    bool m_dispatching = false;
    bool m_dispatch_again = false;
    bool m_stopping = false;
    // When every call to PostgreSQL must have ended, once the stop is near.
    StoreDeadline m_stop_cut = StoreDeadline::max();
    PgStoreStats m_stats;  // written by the loop's thread
    std::thread m_thread;
};

namespace {

PgSettings on_loop(PgSettings settings, std::shared_ptr<PgLimit> limit, PgLoop &loop) {
    settings.limit = std::move(limit);
    settings.loop = &loop;
    return settings;
}

}  // namespace

PgStoreCore::PgStoreCore(const PgSettings &settings, std::size_t pool_size)
    : m_settings(settings),
      m_target(pg_target(settings.uri)),
      m_names(on_loop(settings, m_names_limit, m_loop)) {
    m_loop.watch_cuts(*m_names_limit);
    for (std::size_t i = 0; i < pool_size; ++i) {
        auto slot = std::make_unique<PgStoreSlot>();
        m_loop.watch_cuts(*slot->limit);
        slot->link = std::make_unique<PgLink>(on_loop(settings, slot->limit, m_loop), m_names,
                                              [this] { m_stats.connects.add(); });
        m_idle.push_back(slot.get());
        m_slots.push_back(std::move(slot));
    }
    // Once stopping, the loop ends when no connection serves anything.
    m_thread = std::thread([this] {
        m_loop.run([this] { return m_stopping && m_idle.size() == m_slots.size(); });
    });
}

void PgStoreCore::run_plain(PlainWork work, StoreDeadline deadline, StoreCallback done) {
    m_loop.post([this, work = std::move(work), deadline, done = std::move(done)]() mutable {
        if (m_stopping) {
            done(failed(STORE_UNAVAILABLE, false));
            return;
        }
        enqueue({std::move(work), std::move(done), nullptr, deadline, {}});
    });
}

void PgStoreCore::run_in(const std::shared_ptr<State> &tx, State::Op op) {
    m_loop.post([this, tx, op = std::move(op)]() mutable {
        assert(!tx->ended && !tx->pending);
        if (m_stopping && tx->bound == nullptr) {
            tx->ended = true;
            op.done(failed(STORE_UNAVAILABLE, true));
        } else if (tx->bound != nullptr && tx->bound->running) {
            // Its rollback for the stop runs: the transaction ends with it.
            op.done(failed(STORE_UNAVAILABLE, true));
        } else if (tx->bound != nullptr) {
            tx->pending = std::move(op);
            spawn(serve_transaction(*tx->bound, tx));
        } else if (op.ends) {
            tx->ended = true;  // nothing was begun
            op.done(StoreResult());
        } else {
            const StoreDeadline deadline = op.deadline;
            tx->pending = std::move(op);
            enqueue({nullptr, nullptr, tx, deadline, {}});
        }
    });
}

void PgStoreCore::drop(const std::shared_ptr<State> &tx) {
    m_loop.post([this, tx] {
        tx->dropped = true;
        // Queued, it is given up when a connection takes it or its deadline
        // passes; ended, there is nothing to roll back.
        PgStoreSlot *slot = tx->bound;
        if (slot == nullptr) return;
        if (!slot->running) {
            spawn(serve_transaction(*slot, tx));
        } else {
            // Perhaps waiting for a lock, which may take as long as its
            // deadline: its connection is closed, which PostgreSQL rolls
            // back, and the operation's end sees it dropped.
            slot->limit->cut(std::chrono::steady_clock::now());
        }
    });
}

void PgStoreCore::stop_soon() {
    m_loop.post([this] { cut_all(std::chrono::steady_clock::now() + PgStore::STOP_GRACE); });
}

void PgStoreCore::stop() {
    if (!m_thread.joinable()) return;
    m_loop.post([this] { begin_stop(); });
    m_thread.join();
}

void PgStoreCore::enqueue(Waiting waiting) {
    // A connection free and nobody before it: no queue, no timer.
    if (m_waiting.empty() && !m_idle.empty() && !m_dispatching) {
        PgStoreSlot &slot = *m_idle.back();
        m_idle.pop_back();
        start(slot, std::move(waiting));
        return;
    }
    const StoreDeadline deadline = waiting.deadline;
    m_waiting.push_back(std::move(waiting));
    const auto it = std::prev(m_waiting.end());
    it->timer = m_loop.events().add_timer(deadline, [this, it](auto) { expire(it); });
    set_waiting_gauge();
    dispatch();
}

void PgStoreCore::expire(std::list<Waiting>::iterator waiting) {
    Waiting expired = std::move(*waiting);
    m_waiting.erase(waiting);
    set_waiting_gauge();
    refuse(expired, STORE_BUSY);
}

void PgStoreCore::refuse(Waiting &waiting, const char *text) {
    if (waiting.tx) {
        waiting.tx->ended = true;
        StoreCallback done = std::move(waiting.tx->pending->done);
        waiting.tx->pending.reset();
        done(failed(text, true));
    } else {
        waiting.done(failed(text, false));
    }
}

void PgStoreCore::set_waiting_gauge() {
    m_stats.waiting.set(static_cast<std::int64_t>(m_waiting.size()));
}

void PgStoreCore::dispatch() {
    // An operation that ends without waiting releases its connection at
    // once, which calls here again: that call only asks for another round.
    if (m_dispatching) {
        m_dispatch_again = true;
        return;
    }
    m_dispatching = true;
    do {
        m_dispatch_again = false;
        while (!m_waiting.empty() && !m_idle.empty()) {
            PgStoreSlot &slot = *m_idle.back();
            m_idle.pop_back();
            Waiting next = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_loop.events().cancel(next.timer);
            set_waiting_gauge();
            start(slot, std::move(next));
        }
    } while (m_dispatch_again);
    m_dispatching = false;
}

void PgStoreCore::start(PgStoreSlot &slot, Waiting next) {
    m_stats.in_use.add(1);
    if (next.tx) {
        next.tx->bound = &slot;
        slot.tx = next.tx;
        spawn(serve_transaction(slot, std::move(next.tx)));
    } else {
        spawn(serve_plain(slot, std::move(next.plain), next.deadline, std::move(next.done)));
    }
}

Task<> PgStoreCore::serve_plain(PgStoreSlot &slot, PlainWork work, StoreDeadline deadline,
                                StoreCallback done) {
    before_operation(slot, deadline);
    StoreResult result = co_await guarded(slot, work(*slot.link));
    slot.running = false;
    done(std::move(result));
    release(slot);
}

Task<> PgStoreCore::serve_transaction(PgStoreSlot &slot, std::shared_ptr<State> tx) {
    std::optional<State::Op> op = std::move(tx->pending);
    tx->pending.reset();
    const bool given_up = tx->dropped || m_stopping;
    // A rollback needs no more than a reply's grace.
    before_operation(slot, given_up ? std::chrono::steady_clock::now() : op->deadline);
    StoreResult result;
    if (given_up) {
        co_await pg_tx_rollback(*slot.link, tx->progress);
        result = failed(STORE_UNAVAILABLE, true);
    } else {
        result = co_await guarded(slot, op->work(*slot.link, tx->progress));
    }
    slot.running = false;
    const bool ended = given_up || op->ends || result.rolled_back;
    if (ended) {
        tx->ended = true;
        tx->bound = nullptr;
        slot.tx.reset();
    }
    if (op) op->done(std::move(result));
    if (ended) {
        release(slot);
    } else if (tx->dropped || m_stopping) {
        spawn(serve_transaction(slot, std::move(tx)));  // given up meanwhile
    }
}

Task<StoreResult> PgStoreCore::guarded(PgStoreSlot &slot, Task<StoreResult> operation) {
    StoreResult result;
    bool failed_here = false;
    try {
        result = co_await operation;
    } catch (const std::exception &) {
        failed_here = true;
    }
    if (failed_here) {
        slot.link->drop();
        result.status = StoreStatus::unknown;
        result.error = "internal error";
    }
    note(result);
    m_stats.count_failure(result);
    co_return result;
}

void PgStoreCore::before_operation(PgStoreSlot &slot, StoreDeadline deadline) {
    slot.running = true;
    slot.limit->reset(deadline, m_stop_cut);
}

void PgStoreCore::release(PgStoreSlot &slot) {
    m_stats.in_use.add(-1);
    m_idle.push_back(&slot);
    dispatch();
}

void PgStoreCore::begin_stop() {
    m_stopping = true;
    cut_all(std::chrono::steady_clock::now() + PgStore::STOP_GRACE);
    std::list<Waiting> waiting = std::move(m_waiting);
    m_waiting.clear();
    set_waiting_gauge();
    for (Waiting &each : waiting) {
        m_loop.events().cancel(each.timer);
        refuse(each, STORE_UNAVAILABLE);
    }
    for (auto &slot : m_slots) {
        if (slot->tx && !slot->running) spawn(serve_transaction(*slot, slot->tx));
    }
}

void PgStoreCore::cut_all(StoreDeadline at) {
    m_stop_cut = std::min(m_stop_cut, at);
    for (auto &slot : m_slots) {
        slot->limit->cut(m_stop_cut);
    }
    m_names_limit->cut(m_stop_cut);
}

void PgStoreCore::note(const StoreResult &result) const {
    if (result.status != StoreStatus::unknown || !m_settings.reachability) return;
    m_settings.reachability->note("a change on PostgreSQL at " + m_target +
                                  " may or may not have been committed (" + result.error +
                                  "): its client's connection is closed without a reply");
}

PgStore::PgStore(const std::string &uri, std::size_t pool_size,
                 std::chrono::milliseconds idle_limit, PgLog log)
    : m_target(pg_target(uri)), m_pool_size(pool_size) {
    assert(pool_size > 0);
    if (!pg_uri_is_valid(uri)) throw PgStoreError("not a PostgreSQL connection URI");
    PgSettings settings{uri, idle_limit, std::make_shared<PgLimit>(), nullptr};
    settings.limit->reset(std::chrono::steady_clock::now() + START_LIMIT, StoreDeadline::max());
    PgConnection conn(settings);
    try {
        run_now(conn.connect());
    } catch (const PgError &error) {
        throw PgStoreError("cannot connect to PostgreSQL at " + m_target + ": " + error.detail());
    }
    try {
        run_now(pg_setup_schema(conn, m_target));
    } catch (const PgError &error) {
        throw PgStoreError("cannot set up the tables at " + m_target + ": " + error.detail());
    }
    settings.limit.reset();
    settings.reachability = std::make_shared<PgReachability>(m_target, std::move(log));
    m_core = std::make_shared<PgStoreCore>(settings, pool_size);
}

PgStore::~PgStore() { m_core->stop(); }

void PgStore::stop_soon() { m_core->stop_soon(); }

const PgStoreStats &PgStore::stats() const { return m_core->stats(); }

namespace {

// The SQLSTATE class that a failed answer names (see PgStoreStats); empty
// for one that PostgreSQL did not report.
std::string failure_class(const StoreResult &result) {
    static const std::string SQLSTATE = "store failed with SQLSTATE ";
    if (result.status != StoreStatus::failed) return "";
    if (result.error.rfind(SQLSTATE, 0) == 0) return result.error.substr(SQLSTATE.size(), 2);
    if (result.error.rfind(STORE_UNAVAILABLE, 0) == 0) return "08";
    if (result.error.rfind("deadlock on table ", 0) == 0) return "40";
    if (result.error.rfind("timed out waiting for table ", 0) == 0) return "55";
    return "";
}

}  // namespace

void PgStoreStats::count_failure(const StoreResult &result) {
    const std::string sqlstate_class = failure_class(result);
    if (sqlstate_class.empty()) return;
    MutexLock guard(m_mutex);
    for (auto &[name, count] : m_failures) {
        if (name == sqlstate_class) {
            ++count;
            return;
        }
    }
    m_failures.emplace_back(sqlstate_class, 1);
}

std::vector<std::pair<std::string, std::uint64_t>> PgStoreStats::failures() const {
    MutexLock guard(m_mutex);
    return m_failures;
}

void PgStore::get(const std::string &table, const std::string &key, StoreDeadline deadline,
                  StoreCallback done) {
    m_core->run_plain([=](PgLink &link) { return pg_plain_get(link, table, key, deadline); },
                      deadline, std::move(done));
}

void PgStore::set(const std::string &table, const std::string &key, const std::string &value,
                  StoreDeadline deadline, StoreCallback done) {
    m_core->run_plain([=](PgLink &link) { return pg_plain_set(link, table, key, value, deadline); },
                      deadline, std::move(done));
}

void PgStore::create(const std::string &table, StoreDeadline deadline, StoreCallback done) {
    m_core->run_plain([=](PgLink &link) { return pg_plain_create(link, table, deadline); },
                      deadline, std::move(done));
}

std::unique_ptr<PgTransaction> PgStore::begin() {
    return std::unique_ptr<PgTransaction>(
        new PgTransaction(m_core, std::make_shared<PgTransaction::State>()));
}

PgTransaction::PgTransaction(std::shared_ptr<PgStoreCore> core, std::shared_ptr<State> state)
    : m_core(std::move(core)), m_state(std::move(state)) {}

PgTransaction::~PgTransaction() { m_core->drop(m_state); }

void PgTransaction::get(const std::string &table, const std::string &key, StoreDeadline deadline,
                        StoreCallback done) {
    m_core->run_in(m_state, {[=](PgLink &link, TxProgress &tx) {
                                 return pg_tx_get(link, tx, table, key, deadline);
                             },
                             std::move(done), deadline, false});
}

void PgTransaction::set(const std::string &table, const std::string &key, const std::string &value,
                        StoreDeadline deadline, StoreCallback done) {
    m_core->run_in(m_state, {[=](PgLink &link, TxProgress &tx) {
                                 return pg_tx_set(link, tx, table, key, value, deadline);
                             },
                             std::move(done), deadline, false});
}

void PgTransaction::create(const std::string &table, StoreDeadline deadline, StoreCallback done) {
    m_core->run_in(m_state, {[=](PgLink &link, TxProgress &tx) {
                                 return pg_tx_create(link, tx, table, deadline);
                             },
                             std::move(done), deadline, false});
}

void PgTransaction::commit(StoreDeadline deadline, StoreCallback done) {
    m_core->run_in(m_state, {pg_tx_commit, std::move(done), deadline, true});
}

