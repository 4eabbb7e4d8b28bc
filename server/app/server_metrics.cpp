/*
 * Builds one text page from figures that the server's layers count themselves. metrics_page()
 * creates an Exposition and passes it through the helpers, which append their families in a fixed
 * order. The parts on table memory, the file store and PostgreSQL appear only when their source
 * pointer is set. The pointers to the workers and to the accept metrics are followed without a
 * test, so they must be set before a page is asked for.
 */
#include "server_metrics.h"

#include <sys/stat.h>

#include <cstdint>

#include "exposition.h"

namespace {

using Type = Exposition::Type;

// For a family with a single sample and no labels. A family with labels calls family() once and
// then sample() for each label value.
void one(Exposition &page, const std::string &name, Type type, const std::string &help,
         std::uint64_t value) {
    page.family(name, type, help);
    page.sample(name, {}, value);
}

std::uint64_t file_size(const std::string &path) {
    struct stat status {};
    // A file that cannot be examined, such as a log that does not exist at the moment, counts as 0
    // bytes and does not stop the page.
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Wraps one histogram as a function that passes it to the visitor it is called with, which is how
// page.histogram() is given its input here. The function holds a reference, so the histogram must
// outlive it.
template <class Histogram>
auto single(const Histogram &histogram) {
    return [&histogram](auto use) { use(histogram); };
}

void process_families(Exposition &page, const MetricsSources &sources) {
    page.family("tablekit_build_info", Type::gauge, "The server's version; always 1.");
    // The version is text, so it travels as a label beside a constant value, the usual way in
    // Prometheus.
    page.sample("tablekit_build_info", {{"version", sources.version}}, std::uint64_t{1});
    page.family("tablekit_start_time_seconds", Type::gauge,
                "When the server started, in seconds since the Unix epoch.");
    // Seconds as a double keep the fraction: a start 1500 ms after the epoch would be shown as
    // 1.5.
    page.sample("tablekit_start_time_seconds", {},
                std::chrono::duration<double>(sources.started.time_since_epoch()).count());
    one(page, "tablekit_workers", Type::gauge, "Worker threads, each an event loop.",
        sources.workers->size());
}

void accept_families(Exposition &page, const AcceptMetrics &accept) {
    one(page, "tablekit_connections_accepted_total", Type::counter,
        "Client connections accepted and served.", accept.accepted.value());
    // One family with a label for the reason, so that a query can add up the refusals or tell them
    // apart.
    page.family("tablekit_connections_refused_total", Type::counter,
                "Client connections refused, by reason.");
    page.sample("tablekit_connections_refused_total", {{"reason", "cap"}},
                accept.refused_cap.value());
    page.sample("tablekit_connections_refused_total", {{"reason", "descriptors"}},
                accept.refused_descriptors.value());
}

void memory_families(Exposition &page, const TableRegistry &tables, std::size_t limit) {
    one(page, "tablekit_table_memory_used_bytes", Type::gauge,
        "Memory that the tables take, as charged to -m.", tables.memory_used());
    one(page, "tablekit_table_memory_limit_bytes", Type::gauge, "Memory the tables may take (-m).",
        limit);
}

void file_store_families(Exposition &page, const FileStore &store, const std::string &path) {
    const FileStoreStats &stats = store.stats();
    one(page, "tablekit_file_store_groups_total", Type::counter,
        "Groups of changes the file store has written, each one SQLite transaction.",
        store.groups_written());
    page.histogram<COUNT_BOUNDS.size()>("tablekit_file_store_batches_per_group",
                                        "Changes written together in one group.",
                                        single(stats.batches_per_group));
    page.histogram<SECONDS_BOUNDS.size()>(
        "tablekit_file_store_completion_seconds",
        "Time from a change's arrival at the file store to its acknowledgement.",
        single(stats.completion_seconds));
    one(page, "tablekit_file_store_failed_groups_total", Type::counter,
        "Groups that the file could not take, or may not have taken.", stats.failed_groups.value());
    one(page, "tablekit_file_store_sync_failures_total", Type::counter,
        "Failures after which what the file holds is unknown (a failed sync).",
        stats.sync_failures.value());
    page.family("tablekit_file_store_size_bytes", Type::gauge,
                "Size of the store's file and of its write-ahead log.");
    page.sample("tablekit_file_store_size_bytes", {{"file", "database"}}, file_size(path));
    // SQLite keeps the write-ahead log beside the database, under the same name with -wal added:
    // tables.db has tables.db-wal.
    page.sample("tablekit_file_store_size_bytes", {{"file", "log"}}, file_size(path + "-wal"));
}

void pg_store_families(Exposition &page, const PgStore &store) {
    const PgStoreStats &stats = store.stats();
    // Read once, so that the two samples below add up to the pool size even if operations start or
    // end meanwhile: with a pool of 10 and 3 in use, idle is 7. The subtraction is signed, so it
    // cannot wrap around to a huge number.
    const std::int64_t in_use = stats.in_use.value();
    page.family("tablekit_pg_pool_connections", Type::gauge,
                "Connections of the pool to PostgreSQL, in use by an operation or a transaction, "
                "or idle (not yet made, or made and free).");
    page.sample("tablekit_pg_pool_connections", {{"state", "in_use"}}, in_use);
    page.sample("tablekit_pg_pool_connections", {{"state", "idle"}},
                static_cast<std::int64_t>(store.pool_size()) - in_use);
    page.family("tablekit_pg_pool_waiting", Type::gauge,
                "Requests waiting for a connection of the pool.");
    page.sample("tablekit_pg_pool_waiting", {}, stats.waiting.value());
    one(page, "tablekit_pg_connections_made_total", Type::counter,
        "Connections made to PostgreSQL by the pool, the first ones and reconnects.",
        stats.connects.value());
    page.family("tablekit_pg_errors_total", Type::counter,
                "Failures that PostgreSQL reported, by SQLSTATE class (08: connection lost).");
    // A class that failures() does not list gets no sample at all, rather than one of 0.
    for (const auto &[sqlstate_class, count] : stats.failures()) {
        page.sample("tablekit_pg_errors_total", {{"class", sqlstate_class}}, count);
    }
}

}  // namespace

// The result holds addresses, not copies, so it must not outlive the figures that the workers hand
// out.
std::vector<const ConnectionMetrics *> worker_metrics(
    const std::vector<std::unique_ptr<Worker>> &workers) {
    std::vector<const ConnectionMetrics *> figures;
    for (const auto &worker : workers) {
        figures.push_back(&worker->metrics());
    }
    return figures;
}

std::string metrics_page(const MetricsSources &sources) {
    Exposition page;
    process_families(page, sources);
    accept_families(page, *sources.accept);
    write_connection_metrics(page, worker_metrics(*sources.workers));
    if (sources.tables != nullptr) {
        memory_families(page, *sources.tables, sources.memory_limit);
    }
    if (sources.file_store != nullptr) {
        file_store_families(page, *sources.file_store, sources.file_path);
    }
    if (sources.pg_store != nullptr) {
        pg_store_families(page, *sources.pg_store);
    }
    return page.text();
}
