// table_bench: a closed-loop load generator for a table server.
//
// N connections, each with exactly one request in flight, run a mix of operations for a bounded
// number of requests or a bounded time, then say BYE and close. Each thread drives its share of
// the connections with one epoll loop, so a single process can hold 10,000 connections. It
// reports requests per second and the p50/p99/p999 latency of one request (send to reply) on one
// line of key=value pairs; LOGIN and BYE are not counted.
//
// Operations (every value is a decimal number, so bumps always find an integer). GET pushes the
// cell's value onto the session's operand stack and TOP only reads it, so a fetch ends with POP:
// without it a long-lived connection fills the server's bounded stack.
//   fetch  GET t k, TOP, POP
//   store  PUSH v, SET t k
//   bump   BEGIN, GET t k, TOP, POP, PUSH v+1, SET t k, COMMIT; a transaction that the server
//          rolls back because another one holds the table is counted, and the values it left
//          on the stack are popped
//   mix    80% fetch, 15% store, 5% bump
//   fill   store each key k0..k(K-1) exactly once (run this before fetch on a fresh server)
//   once   one fetch per connection; every connection stays open until all have been served

#include <getopt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "load_worker.h"

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "Usage: table_bench -p PORT [-h IPV4] [-c CONNECTIONS] [-T THREADS] [-n REQUESTS]"
                 " [-d SECONDS]\n"
                 "                   [-m fetch|store|bump|mix|fill|once] [-k KEYS] [-t TABLE]"
                 " [-u USER] [-P SERVER_PID]\n");
    std::exit(2);
}

Mix parse_mix(const std::string &name) {
    const std::pair<const char *, Mix> names[] = {{"fetch", Mix::FETCH}, {"store", Mix::STORE},
                                                  {"bump", Mix::BUMP},   {"mix", Mix::MIX},
                                                  {"fill", Mix::FILL},   {"once", Mix::ONCE}};
    for (const auto &entry : names) {
        if (name == entry.first) {
            return entry.second;
        }
    }
    usage();
}

Options parse_options(int argc, char **argv) {
    Options o;
    int opt = 0;
    try {
        while ((opt = getopt(argc, argv, "h:p:c:T:n:d:m:k:t:u:P:")) != -1) {
            switch (opt) {
                case 'h':
                    o.host = optarg;
                    break;
                case 'p':
                    o.port = static_cast<uint16_t>(std::stoi(optarg));
                    break;
                case 'c':
                    o.connections = std::stoi(optarg);
                    break;
                case 'T':
                    o.threads = std::stoi(optarg);
                    break;
                case 'n':
                    o.requests = std::stoll(optarg);
                    break;
                case 'd':
                    o.seconds = std::stod(optarg);
                    break;
                case 'm':
                    o.mix = parse_mix(optarg);
                    break;
                case 'k':
                    o.keys = std::stoll(optarg);
                    break;
                case 't':
                    o.table = optarg;
                    break;
                case 'u':
                    o.user = optarg;
                    break;
                case 'P':
                    o.server_pid = std::stoi(optarg);
                    break;
                default:
                    usage();
            }
        }
    } catch (const std::logic_error &) {
        usage();
    }
    if (optind != argc || o.port == 0 || o.connections < 1 || o.threads < 1 || o.keys < 1 ||
        o.requests < 0 || o.seconds < 0) {
        usage();
    }
    bool bounded = o.mix == Mix::FILL || o.mix == Mix::ONCE || o.requests > 0 || o.seconds > 0;
    if (!bounded) {
        o.requests = 100000;
    }
    o.threads = std::min(o.threads, o.connections);
    return o;
}

void raise_descriptor_limit(int connections) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = static_cast<rlim_t>(connections) + 64;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

double percentile_us(std::vector<uint32_t> &sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    size_t index = std::min(sorted.size() - 1,
                            static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
    return sorted[index] / 1000.0;
}

int run_bench(const Options &options) {
    raise_descriptor_limit(options.connections);
    Shared shared(options);
    shared.budget = options.requests;
    std::vector<Worker> workers;
    workers.reserve(static_cast<size_t>(options.threads));
    int first = 0;
    for (int t = 0; t < options.threads; ++t) {
        int count = options.connections / options.threads +
                    (t < options.connections % options.threads ? 1 : 0);
        workers.emplace_back(shared, first, count);
        first += count;
    }
    int64_t begin = now_ns();
    std::vector<std::thread> threads;
    for (size_t t = 1; t < workers.size(); ++t) {
        threads.emplace_back([&workers, t] { workers[t].run(); });
    }
    workers[0].run();
    for (std::thread &thread : threads) {
        thread.join();
    }
    int64_t end = 0;
    std::vector<uint32_t> latencies;
    int64_t requests = 0;
    for (Worker &worker : workers) {
        end = std::max(end, worker.m_last_reply_ns);
        requests += worker.m_requests;
        latencies.insert(latencies.end(), worker.m_latencies.begin(), worker.m_latencies.end());
    }
    std::sort(latencies.begin(), latencies.end());
    int64_t start = shared.start_ns.load();
    double seconds = end > start && start != 0 ? static_cast<double>(end - start) / 1e9 : 0;
    std::printf("connections=%d requests=%" PRId64
                " seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f"
                " p999_us=%.1f setup_s=%.3f served=%d rolled_back=%" PRId64 " failed=%d\n",
                options.connections, requests, seconds,
                seconds > 0 ? static_cast<double>(requests) / seconds : 0,
                percentile_us(latencies, 0.50), percentile_us(latencies, 0.99),
                percentile_us(latencies, 0.999),
                start != 0 ? static_cast<double>(start - begin) / 1e9 : 0,
                options.mix == Mix::ONCE ? shared.served.load() : shared.logged_in.load(),
                shared.rolled_back.load(), shared.failed.load() ? 1 : 0);
    return shared.failed.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) { return run_bench(parse_options(argc, argv)); }
