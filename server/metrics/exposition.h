// Exposition: a page of metrics in the Prometheus text format, version 0.0.4.
//
// Each family is written whole, once: its HELP and TYPE lines, then its
// samples. A histogram sums the histograms of several writers (workers) into
// cumulative buckets, a _sum and a _count.
//
// Threads: one thread per Exposition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "counter.h"

class Exposition {
  public:
    enum class Type { counter, gauge, histogram };

    // Begins the family name of type with its help text (one line, plain).
    void family(const std::string &name, Type type, const std::string &help);
    // A sample of the family begun last: name{label="value",...} number. Label
    // values are escaped as the format asks.
    using Labels = std::vector<std::pair<std::string, std::string>>;
    void sample(const std::string &name, const Labels &labels, double value);
    void sample(const std::string &name, const Labels &labels, std::uint64_t value);
    void sample(const std::string &name, const Labels &labels, std::int64_t value);

    // A whole histogram family over the histograms of every writer.
    template <std::size_t N, class Each>
    void histogram(const std::string &name, const std::string &help, Each each_histogram);

    const std::string &text() const { return m_text; }

  private:
    void sample_text(const std::string &name, const Labels &labels, const std::string &number);

    std::string m_text;
};

template <std::size_t N, class Each>
void Exposition::histogram(const std::string &name, const std::string &help, Each each_histogram) {
    std::vector<std::uint64_t> buckets(N + 1);
    const Bounds<N> *bounds = nullptr;
    double sum = 0;
    each_histogram([&](const Histogram<N> &histogram) {
        bounds = &histogram.bounds();
        for (std::size_t i = 0; i <= N; ++i) {
            buckets[i] += histogram.bucket(i);
        }
        sum += histogram.sum();
    });
    family(name, Type::histogram, help);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= N; ++i) {
        cumulative += buckets[i];
        std::string bound = "+Inf";
        if (i < N && bounds != nullptr) {
            char text[32];
            std::snprintf(text, sizeof text, "%g", (*bounds)[i]);
            bound = text;
        }
        if (i < N && bounds == nullptr) {
            continue;  // no writer: only the +Inf bucket, which is zero
        }
        sample(name + "_bucket", {{"le", bound}}, cumulative);
    }
    sample(name + "_sum", {}, sum);
    sample(name + "_count", {}, cumulative);
}
