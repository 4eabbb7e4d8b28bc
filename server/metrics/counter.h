// metrics/: what the server counts about itself and how it shows it; uses the C library alone.
//
// Counter, Gauge and Histogram: figures that one thread writes and any thread
// reads. Each has a single writer (a worker, a store's thread), so a change is
// a relaxed load and store, with no locked read-modify-write and no line of
// memory shared between writers; a reader sums the figures of all writers. A
// read may miss the last few changes of a writer, never tears a value.
//
// Threads: add(), set() and observe() from the one thread that owns the
// figure; value() and the histogram's readers from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// A count that only grows.
class Counter {
  public:
    void add(std::uint64_t amount = 1) {
        m_value.store(m_value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    std::uint64_t value() const { return m_value.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> m_value{0};
};

// A level that goes up and down, such as the connections open on one worker.
// One writer's level may be negative when another writer raises it (a
// connection admitted by one thread and closed by another): the sum is right.
class Gauge {
  public:
    void add(std::int64_t amount) {
        m_value.store(m_value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    void set(std::int64_t value) { m_value.store(value, std::memory_order_relaxed); }
    std::int64_t value() const { return m_value.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> m_value{0};
};

// The upper bounds of a histogram's buckets, in increasing order; a last
// bucket without a bound (+Inf) follows them.
template <std::size_t N>
using Bounds = std::array<double, N>;

// How long something took, from 100 microseconds to 30 seconds.
inline constexpr Bounds<12> SECONDS_BOUNDS = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                              0.1,    0.5,    1,     5,     10,   30};
// How many of something came together, from 1 to 1024.
inline constexpr Bounds<11> COUNT_BOUNDS = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024};

// Observations counted into buckets, with their sum, as Prometheus shows them.
template <std::size_t N>
class Histogram {
  public:
    explicit constexpr Histogram(const Bounds<N> &bounds) : m_bounds(bounds) {}

    void observe(double value) {
        std::size_t bucket = 0;
        while (bucket < N && value > m_bounds[bucket]) {
            ++bucket;
        }
        m_buckets[bucket].add();
        m_sum.store(m_sum.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
    }
    void observe(std::chrono::steady_clock::duration elapsed) {
        observe(std::chrono::duration<double>(elapsed).count());
    }

    const Bounds<N> &bounds() const { return m_bounds; }
    // Observations in bucket i alone (not cumulative); bucket N is past the last bound.
    std::uint64_t bucket(std::size_t i) const { return m_buckets[i].value(); }
    double sum() const { return m_sum.load(std::memory_order_relaxed); }

  private:
    const Bounds<N> &m_bounds;
    std::array<Counter, N + 1> m_buckets;
    std::atomic<double> m_sum{0};
};

using SecondsHistogram = Histogram<SECONDS_BOUNDS.size()>;
using CountHistogram = Histogram<COUNT_BOUNDS.size()>;
