// The metrics page of table_server: every layer's figures, read where they
// are counted and summed at each scrape.
//
// Threads: metrics_page() runs on the metrics endpoint's thread and only
// reads figures that their own threads write (see counter.h), so a scrape
// never waits for a worker, a store or the acceptor.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connection_metrics.h"
#include "file_store.h"
#include "pg_store.h"
#include "table_registry.h"
#include "worker.h"

// What a page reads; everything outlives the endpoint that serves it.
struct MetricsSources {
    const std::vector<std::unique_ptr<Worker>> *workers = nullptr;
    const AcceptMetrics *accept = nullptr;
    const TableRegistry *tables = nullptr;  // null when the tables live in PostgreSQL
    std::size_t memory_limit = 0;           // -m, in bytes
    const FileStore *file_store = nullptr;  // null without -d FILE
    std::string file_path;
    const PgStore *pg_store = nullptr;  // null without -d URI
    std::string version;
    std::chrono::system_clock::time_point started;
};

// The page, in the Prometheus text format 0.0.4.
std::string metrics_page(const MetricsSources &sources);

// The figures of every worker.
std::vector<const ConnectionMetrics *> worker_metrics(
    const std::vector<std::unique_ptr<Worker>> &workers);
