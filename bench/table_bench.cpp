// table_bench: a closed-loop load generator for a table server, or for Redis with -r.
//
// N connections, each with up to -D requests in flight, run a mix of operations for a bounded
// number of requests or a bounded time; every connection then stays open until all are done,
// and only then says BYE (QUIT) and closes. Each thread drives its share of the connections with
// one epoll loop, so a single process can hold 10,000 connections. It prints one line of
// key=value pairs: requests per second and the p50/p99/p999 latency of one request (written to
// answered), the same for whole operations, and with -P the server's CPU time, context switches
// and memory from /proc, read once every connection is logged in and again once all are done.
// LOGIN and BYE are not counted. With several ports (-p P1,P2,...) the connections are dealt
// over the servers in turn, and -P takes their pids in the same way, to be summed; -B adds the CPU
// of a store behind them (a process and all its descendants, such as PostgreSQL's).
//
// Operations, in the table protocol and in Redis's inline commands (-r), or its RESP arrays of
// bulk strings as its own clients send them (-r -A); every value is -s
// decimal digits, so bumps always find an integer; with -S the keys of the table protocol are
// spread over that many tables (key k<i> in table t<i mod S>):
//   fetch  GET t k, TOP, POP                               GET k
//   store  PUSH v, SET t k                                 SET k v
//   bump   BEGIN, GET t k, TOP, POP, PUSH v+1, SET t k,    GET k, SET k v+1
//          COMMIT; a transaction refused as busy is
//          counted, and the values it left on the stack
//          are popped
//   mix    80% fetch, 15% store, 5% bump
//   fill   store each key k0..k(K-1) exactly once (run this before fetch on a fresh server)
//   idle   nothing: every connection only logs in
//   once   one fetch per connection
//   long   one store per connection whose value makes its request line 1,024 bytes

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
#include "proc_sample.h"
#include "protocol.h"

namespace {

[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "Usage: table_bench -p PORT[,PORT...] [-h IPV4] [-r [-A]] [-c CONNECTIONS] [-T THREADS]\n"
        "                   [-D DEPTH]"
        " [-n REQUESTS] [-d SECONDS] [-k KEYS] [-s VALUE_BYTES]\n"
        "                   [-m fetch|store|bump|mix|fill|idle|once|long] [-t TABLE]"
        " [-S TABLES] [-u USER]\n"
        "                   [-P SERVER_PID[,SERVER_PID...]] [-B STORE_PID]\n");
    std::exit(2);
}

Mix parse_mix(const std::string &name) {
    const std::pair<const char *, Mix> names[] = {
        {"fetch", Mix::FETCH}, {"store", Mix::STORE}, {"bump", Mix::BUMP}, {"mix", Mix::MIX},
        {"fill", Mix::FILL},   {"idle", Mix::IDLE},   {"once", Mix::ONCE}, {"long", Mix::LONG}};
    for (const auto &entry : names) {
        if (name == entry.first) {
            return entry.second;
        }
    }
    usage();
}

// A comma-separated list of numbers; throws std::logic_error (as std::stoi does) on anything else.
std::vector<int> parse_list(const std::string &text) {
    std::vector<int> numbers;
    size_t at = 0;
    for (;;) {
        size_t used = 0;
        numbers.push_back(std::stoi(text.substr(at), &used));
        at += used;
        if (at == text.size()) {
            return numbers;
        }
        if (text[at] != ',') {
            throw std::invalid_argument(text);
        }
        ++at;
    }
}

Options parse_options(int argc, char **argv) {
    Options o;
    int opt = 0;
    try {
        while ((opt = getopt(argc, argv, "h:p:rAc:T:D:n:d:m:k:s:t:S:u:P:B:")) != -1) {
            switch (opt) {
                case 'h':
                    o.host = optarg;
                    break;
                case 'p':
                    for (int port : parse_list(optarg)) {
                        if (port < 1 || port > 65535) {
                            usage();
                        }
                        o.ports.push_back(static_cast<uint16_t>(port));
                    }
                    break;
                case 'r':
                    o.redis = true;
                    break;
                case 'A':
                    o.redis_arrays = true;
                    break;
                case 'D':
                    o.depth = std::stoi(optarg);
                    break;
                case 's':
                    o.value_size = static_cast<size_t>(std::stoul(optarg));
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
                case 'S':
                    o.tables = std::stoi(optarg);
                    break;
                case 'u':
                    o.user = optarg;
                    break;
                case 'P':
                    o.server_pids = parse_list(optarg);
                    break;
                case 'B':
                    o.store_pid = std::stoi(optarg);
                    break;
                default:
                    usage();
            }
        }
    } catch (const std::logic_error &) {
        usage();
    }
    if (optind != argc || o.ports.empty() || o.connections < 1 || o.threads < 1 || o.keys < 1 ||
        o.requests < 0 || o.seconds < 0 || o.depth < 1 || o.tables < 1 || o.value_size < 1 ||
        o.value_size > 1000) {
        usage();
    }
    // A bump's write-back waits for its read, and a refused transaction must be cleaned up
    // before anything else is sent: bumps run one request at a time.
    if (o.depth > 1 && (o.mix == Mix::BUMP || o.mix == Mix::MIX)) {
        usage();
    }
    bool bounded = o.mix == Mix::FILL || o.mix == Mix::IDLE || o.mix == Mix::ONCE ||
                   o.mix == Mix::LONG || o.requests > 0 || o.seconds > 0;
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

double per(double amount, double count) { return count > 0 ? amount / count : 0; }

// This process's CPU time so far, every thread's, so that a run shows whether the load generator
// was itself the limit.
double own_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The /proc figures: server CPU per request and requests per CPU-second, context switches per
// request, the server's memory before the connections and once all were done, its threads then;
// with several servers, their sums.
void print_server(const Shared &shared, const ProcSample &base, int64_t requests) {
    double cpu_s = shared.after.cpu_s - shared.before.cpu_s;
    auto count = static_cast<double>(requests);
    std::printf(
        " server_cpu_s=%.2f cpu_us_per_request=%.2f requests_per_cpu_s=%.0f"
        " context_switches_per_request=%.4f base_rss_kib=%" PRId64 " rss_kib=%" PRId64
        " hwm_kib=%" PRId64 " threads=%" PRId64,
        cpu_s, per(cpu_s * 1e6, count), per(count, cpu_s),
        per(static_cast<double>(shared.after.context_switches - shared.before.context_switches),
            count),
        base.rss_kib, shared.after.rss_kib, shared.after.hwm_kib, shared.after.threads);
}

int run_bench(const Options &options) {
    raise_descriptor_limit(options.connections);
    std::unique_ptr<Protocol> protocol = options.redis
                                             ? make_redis_protocol(options.redis_arrays)
                                             : make_table_protocol(options.table, options.tables);
    Shared shared(options, *protocol);
    shared.budget = options.requests;
    ProcSample base;
    if (!options.server_pids.empty() && !sample_processes(options.server_pids, base)) {
        std::fprintf(stderr, "table_bench: cannot read /proc of every server\n");
        return 1;
    }
    if (options.store_pid != 0 && tree_cpu_s(options.store_pid) < 0) {
        std::fprintf(stderr, "table_bench: cannot read /proc/%d\n", options.store_pid);
        return 1;
    }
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
    double own_cpu_before = own_cpu_s();
    std::vector<std::thread> threads;
    for (size_t t = 1; t < workers.size(); ++t) {
        threads.emplace_back([&workers, t] { workers[t].run(); });
    }
    workers[0].run();
    for (std::thread &thread : threads) {
        thread.join();
    }
    double own_cpu = own_cpu_s() - own_cpu_before;
    int64_t end = 0;
    std::vector<uint32_t> latencies;
    std::vector<uint32_t> op_latencies;
    int64_t requests = 0;
    for (Worker &worker : workers) {
        end = std::max(end, worker.m_last_reply_ns);
        requests += worker.m_requests;
        latencies.insert(latencies.end(), worker.m_latencies.begin(), worker.m_latencies.end());
        op_latencies.insert(op_latencies.end(), worker.m_op_latencies.begin(),
                            worker.m_op_latencies.end());
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(op_latencies.begin(), op_latencies.end());
    int64_t start = shared.start_ns.load();
    double seconds = end > start && start != 0 ? static_cast<double>(end - start) / 1e9 : 0;
    auto ops = static_cast<double>(op_latencies.size());
    std::printf("connections=%d requests=%" PRId64
                " seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f ops=%.0f"
                " ops_per_s=%.0f op_p50_us=%.1f op_p99_us=%.1f setup_s=%.3f served=%d"
                " refused=%" PRId64 " generator_cpus=%.2f failed=%d",
                options.connections, requests, seconds, per(static_cast<double>(requests), seconds),
                percentile_us(latencies, 0.50), percentile_us(latencies, 0.99),
                percentile_us(latencies, 0.999), ops, per(ops, seconds),
                percentile_us(op_latencies, 0.50), percentile_us(op_latencies, 0.99),
                start != 0 ? static_cast<double>(start - begin) / 1e9 : 0, shared.finished.load(),
                shared.refused.load(), per(own_cpu, static_cast<double>(end - begin) / 1e9),
                shared.failed.load() ? 1 : 0);
    if (!options.server_pids.empty()) {
        print_server(shared, base, requests);
    }
    if (options.store_pid != 0) {
        double store_s = shared.store_after_s - shared.store_before_s;
        std::printf(" store_cpu_s=%.2f store_cpu_us_per_request=%.2f", store_s,
                    per(store_s * 1e6, static_cast<double>(requests)));
    }
    std::printf("\n");
    return shared.failed.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) { return run_bench(parse_options(argc, argv)); }
