#include "pg_store.h"

#include <algorithm>
#include <cassert>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "mutex.h"
#include "pg_connection.h"
#include "pg_store_ops.h"

const char *const STORE_UNAVAILABLE = "store unavailable";
const char *const STORE_BUSY = "store busy";

namespace {

using PlainWork = std::function<StoreResult(PgLink &)>;
using TxWork = std::function<StoreResult(PgLink &, TxProgress &)>;
using Due = std::pair<StoreCallback, StoreResult>;

StoreResult failed(const char *text, bool rolled_back) {
    StoreResult result;
    result.status = StoreStatus::failed;
    result.error = rollback_text(text, rolled_back);
    result.rolled_back = rolled_back;
    return result;
}

}  // namespace

// One pooled connection's thread, and what the other threads may know of it.
// Guarded by the core's mutex, which the analysis cannot name from here; the
// core's functions that use a slot require that mutex.
struct PgStoreSlot {
    CondVar wake;          // the transaction it serves has work, or is given up
    bool running = false;  // inside an operation's statements
    // Bounds the calls of the slot's connection: set for each operation by
    // its thread, cut short by the others.
    std::shared_ptr<PgLimit> limit = std::make_shared<PgLimit>();
    std::thread thread;
};

struct PgTransaction::State {
    struct Op {
        TxWork work;
        StoreCallback done;
        StoreDeadline deadline;
        bool ends;  // commit
    };
    // Guarded by the core's mutex, as a slot is.
    std::optional<Op> pending;
    PgStoreSlot *bound = nullptr;  // the thread serving it, from its first operation to its end
    bool dropped = false;
    bool ended = false;
    // Used by the bound thread alone.
    TxProgress progress;
};

// The pool: one thread per connection takes work from a first-in first-out
// queue; a watchdog thread fails work whose deadline passed in the queue and
// runs the callbacks that no connection thread runs.
class PgStoreCore {
  public:
    using State = PgTransaction::State;

    PgStoreCore(const PgSettings &settings, std::size_t pool_size);
    ~PgStoreCore() { stop(); }
    PgStoreCore(const PgStoreCore &) = delete;
    PgStoreCore &operator=(const PgStoreCore &) = delete;

    void run_plain(PlainWork work, StoreDeadline deadline, StoreCallback done) EXCLUDES(m_mutex);
    void run_in(const std::shared_ptr<State> &tx, State::Op op) EXCLUDES(m_mutex);
    void drop(const std::shared_ptr<State> &tx) EXCLUDES(m_mutex);
    void stop_soon() EXCLUDES(m_mutex);
    void stop() EXCLUDES(m_mutex);
    const PgStoreStats &stats() const { return m_stats; }

  private:
    // Work waiting for a connection: a plain operation, or a transaction's
    // first operation (then tx is set and the work is its pending one).
    struct Waiting {
        PlainWork plain;
        StoreCallback done;
        std::shared_ptr<State> tx;
        StoreDeadline deadline;
    };

    void serve(PgStoreSlot &slot) EXCLUDES(m_mutex);
    // The two below unlock and lock m_mutex themselves, in pairs, while the
    // caller's MutexLock stays its owner: the analysis cannot follow a guard
    // handed to another function.
    // Runs the transaction's operations until it ends, letting the mutex go
    // while each runs.
    void serve_transaction(PgStoreSlot &slot, PgLink &link, const std::shared_ptr<State> &tx)
        REQUIRES(m_mutex);
    // Marks the slot busy with an operation whose calls end by the deadline
    // (and the stop's cut).
    void before_operation(PgStoreSlot &slot, StoreDeadline deadline) REQUIRES(m_mutex);
    // Brings the end of every call forward to at, unless it is earlier.
    void cut_all(StoreDeadline at) REQUIRES(m_mutex);
    // Tells the log of an answer whose outcome is unknown.
    void note(const StoreResult &result) const;
    void watch() EXCLUDES(m_mutex);
    // Moves the work whose deadline passed out of the queue.
    void expire(std::vector<Due> &due) REQUIRES(m_mutex);
    // The callback is run by the watchdog.
    void finish_later(StoreCallback done, StoreResult result) REQUIRES(m_mutex);

    const PgSettings m_settings;
    const std::string m_target;
    // The limit of the names' connection, cut by the stop alone.
    const std::shared_ptr<PgLimit> m_names_limit = std::make_shared<PgLimit>();
    PgNames m_names;
    Mutex m_mutex;
    CondVar m_work;   // connection threads wait for m_waiting
    CondVar m_watch;  // the watchdog waits for deadlines and requests
    std::deque<Waiting> m_waiting GUARDED_BY(m_mutex);
    std::vector<Due> m_later GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    // When every call to PostgreSQL must have ended, once the stop is near.
    StoreDeadline m_stop_cut GUARDED_BY(m_mutex) = StoreDeadline::max();
    bool m_slots_ended GUARDED_BY(m_mutex) = false;
    // Filled by the constructor; the slots themselves are guarded by m_mutex.
    std::vector<std::unique_ptr<PgStoreSlot>> m_slots;
    std::thread m_watchdog;
    PgStoreStats m_stats;  // its gauges and counter written under m_mutex
};

namespace {

PgSettings limited_by(PgSettings settings, std::shared_ptr<PgLimit> limit) {
    settings.limit = std::move(limit);
    return settings;
}

}  // namespace

PgStoreCore::PgStoreCore(const PgSettings &settings, std::size_t pool_size)
    : m_settings(settings),
      m_target(pg_target(settings.uri)),
      m_names(limited_by(settings, m_names_limit)) {
    for (std::size_t i = 0; i < pool_size; ++i) {
        m_slots.push_back(std::make_unique<PgStoreSlot>());
    }
    for (auto &slot : m_slots) {
        slot->thread = std::thread([this, &slot = *slot] { serve(slot); });
    }
    m_watchdog = std::thread([this] { watch(); });
}

void PgStoreCore::run_plain(PlainWork work, StoreDeadline deadline, StoreCallback done) {
    MutexLock guard(m_mutex);
    assert(!m_stopping);
    m_waiting.push_back({std::move(work), std::move(done), nullptr, deadline});
    m_stats.waiting.set(static_cast<std::int64_t>(m_waiting.size()));
    m_work.notify_one();
    m_watch.notify_one();
}

void PgStoreCore::run_in(const std::shared_ptr<State> &tx, State::Op op) {
    MutexLock guard(m_mutex);
    assert(!m_stopping && !tx->ended && !tx->pending);
    if (tx->bound != nullptr) {
        tx->pending = std::move(op);
        tx->bound->wake.notify_one();
    } else if (op.ends) {
        tx->ended = true;  // nothing was begun
        finish_later(std::move(op.done), StoreResult());
    } else {
        const StoreDeadline deadline = op.deadline;
        tx->pending = std::move(op);
        m_waiting.push_back({nullptr, nullptr, tx, deadline});
        m_stats.waiting.set(static_cast<std::int64_t>(m_waiting.size()));
        m_work.notify_one();
        m_watch.notify_one();
    }
}

void PgStoreCore::drop(const std::shared_ptr<State> &tx) {
    MutexLock guard(m_mutex);
    tx->dropped = true;
    // Queued, it is given up when a thread takes it or its deadline passes.
    if (tx->bound == nullptr) return;
    tx->bound->wake.notify_one();
    // Perhaps waiting for a lock, which may take as long as its deadline:
    // its connection is closed, which PostgreSQL rolls back.
    if (tx->bound->running) tx->bound->limit->cut(std::chrono::steady_clock::now());
}

void PgStoreCore::stop_soon() {
    MutexLock guard(m_mutex);
    cut_all(std::chrono::steady_clock::now() + PgStore::STOP_GRACE);
}

void PgStoreCore::cut_all(StoreDeadline at) {
    m_stop_cut = std::min(m_stop_cut, at);
    for (auto &slot : m_slots) {
        slot->limit->cut(m_stop_cut);
    }
    m_names_limit->cut(m_stop_cut);
}

void PgStoreCore::stop() {
    {
        MutexLock guard(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
        cut_all(std::chrono::steady_clock::now() + PgStore::STOP_GRACE);
        for (Waiting &waiting : m_waiting) {
            if (waiting.tx) {
                waiting.tx->ended = true;
                finish_later(std::move(waiting.tx->pending->done), failed(STORE_UNAVAILABLE, true));
                waiting.tx->pending.reset();
            } else {
                finish_later(std::move(waiting.done), failed(STORE_UNAVAILABLE, false));
            }
        }
        m_waiting.clear();
        m_stats.waiting.set(0);
        for (auto &slot : m_slots) {
            slot->wake.notify_all();
        }
        m_work.notify_all();
        m_watch.notify_all();
    }
    for (auto &slot : m_slots) {
        slot->thread.join();
    }
    {
        MutexLock guard(m_mutex);
        m_slots_ended = true;
        m_watch.notify_all();
    }
    m_watchdog.join();
}

void PgStoreCore::serve(PgStoreSlot &slot) {
    PgLink link(limited_by(m_settings, slot.limit), m_names, [this] {
        MutexLock guard(m_mutex);
        m_stats.connects.add();
    });
    MutexLock lock(m_mutex);
    for (;;) {
        while (!m_stopping && m_waiting.empty()) m_work.wait(m_mutex);
        if (m_stopping) return;
        Waiting next = std::move(m_waiting.front());
        m_waiting.pop_front();
        m_stats.waiting.set(static_cast<std::int64_t>(m_waiting.size()));
        m_stats.in_use.add(1);
        if (next.tx) {
            serve_transaction(slot, link, next.tx);
            m_stats.in_use.add(-1);
            continue;
        }
        before_operation(slot, next.deadline);
        lock.unlock();
        StoreResult result = next.plain(link);
        note(result);
        m_stats.count_failure(result);
        lock.lock();
        slot.running = false;
        m_stats.in_use.add(-1);
        lock.unlock();
        next.done(std::move(result));
        lock.lock();
    }
}

void PgStoreCore::serve_transaction(PgStoreSlot &slot, PgLink &link,
                                    const std::shared_ptr<State> &tx) {
    tx->bound = &slot;
    for (;;) {
        while (!tx->pending && !tx->dropped && !m_stopping) slot.wake.wait(m_mutex);
        std::optional<State::Op> op = std::move(tx->pending);
        tx->pending.reset();
        const bool given_up = tx->dropped || m_stopping;
        // A rollback needs no more than a reply's grace.
        before_operation(slot, given_up ? std::chrono::steady_clock::now() : op->deadline);
        m_mutex.unlock();
        StoreResult result;
        if (given_up) {
            pg_tx_rollback(link, tx->progress);
            result = failed(STORE_UNAVAILABLE, true);
        } else {
            result = op->work(link, tx->progress);
            note(result);
            m_stats.count_failure(result);
        }
        m_mutex.lock();
        slot.running = false;
        const bool ended = given_up || op->ends || result.rolled_back;
        if (ended) {
            tx->ended = true;
            tx->bound = nullptr;
        }
        if (op) {
            m_mutex.unlock();
            op->done(std::move(result));
            m_mutex.lock();
        }
        if (ended) return;
    }
}

void PgStoreCore::before_operation(PgStoreSlot &slot, StoreDeadline deadline) {
    slot.running = true;
    slot.limit->reset(deadline, m_stop_cut);
}

void PgStoreCore::note(const StoreResult &result) const {
    if (result.status != StoreStatus::unknown || !m_settings.reachability) return;
    m_settings.reachability->note("a change on PostgreSQL at " + m_target +
                                  " may or may not have been committed (" + result.error +
                                  "): its client's connection is closed without a reply");
}

void PgStoreCore::watch() {
    MutexLock lock(m_mutex);
    for (;;) {
        std::vector<Due> due = std::move(m_later);
        m_later.clear();
        expire(due);
        if (!due.empty()) {
            lock.unlock();
            for (auto &[done, result] : due) done(std::move(result));
            lock.lock();
            continue;
        }
        if (m_slots_ended) return;
        StoreDeadline next = StoreDeadline::max();
        for (const Waiting &waiting : m_waiting) {
            next = std::min(next, waiting.deadline);
        }
        if (next == StoreDeadline::max()) {
            m_watch.wait(m_mutex);
        } else {
            m_watch.wait_until(m_mutex, next);
        }
    }
}

void PgStoreCore::expire(std::vector<Due> &due) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->deadline > now) {
            ++it;
        } else if (it->tx) {
            it->tx->ended = true;
            due.emplace_back(std::move(it->tx->pending->done), failed(STORE_BUSY, true));
            it->tx->pending.reset();
            it = m_waiting.erase(it);
        } else {
            due.emplace_back(std::move(it->done), failed(STORE_BUSY, false));
            it = m_waiting.erase(it);
        }
    }
    m_stats.waiting.set(static_cast<std::int64_t>(m_waiting.size()));
}

void PgStoreCore::finish_later(StoreCallback done, StoreResult result) {
    m_later.emplace_back(std::move(done), std::move(result));
    m_watch.notify_one();
}

PgStore::PgStore(const std::string &uri, std::size_t pool_size,
                 std::chrono::milliseconds idle_limit, PgLog log)
    : m_target(pg_target(uri)), m_pool_size(pool_size) {
    assert(pool_size > 0);
    if (!pg_uri_is_valid(uri)) throw PgStoreError("not a PostgreSQL connection URI");
    PgSettings settings{uri, idle_limit, std::make_shared<PgLimit>(), nullptr};
    settings.limit->reset(std::chrono::steady_clock::now() + START_LIMIT, StoreDeadline::max());
    std::unique_ptr<PgConnection> conn;
    try {
        conn = std::make_unique<PgConnection>(settings);
    } catch (const PgError &error) {
        throw PgStoreError("cannot connect to PostgreSQL at " + m_target + ": " + error.detail());
    }
    try {
        pg_setup_schema(*conn, m_target);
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

