// The Prometheus text that Exposition writes: families, escaped labels, and
// histograms summed over several writers into cumulative buckets.
#include "exposition.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Exposition, SumsHistogramsOfEveryWriterIntoCumulativeBuckets) {
    static constexpr Bounds<3> BOUNDS = {0.1, 1, 10};
    Histogram<3> first(BOUNDS);
    Histogram<3> second(BOUNDS);
    first.observe(0.05);  // the lowest bucket
    first.observe(1.0);   // a bound belongs to its own bucket
    second.observe(5);
    second.observe(50);  // past every bound
    Exposition page;
    page.histogram<3>("t_seconds", "Time.", [&](auto use) {
        for (const Histogram<3> *writer : {&first, &second}) {
            use(*writer);
        }
    });
    EXPECT_EQ(page.text(),
              "# HELP t_seconds Time.\n"
              "# TYPE t_seconds histogram\n"
              "t_seconds_bucket{le=\"0.1\"} 1\n"
              "t_seconds_bucket{le=\"1\"} 2\n"
              "t_seconds_bucket{le=\"10\"} 3\n"
              "t_seconds_bucket{le=\"+Inf\"} 4\n"
              "t_seconds_sum 56.05\n"
              "t_seconds_count 4\n");
}

TEST(Exposition, EscapesLabelValuesAsTheFormatAsks) {
    Exposition page;
    page.family("t_total", Exposition::Type::counter, "Things.");
    page.sample("t_total", {{"a", "x\"y\\z\nw"}, {"b", "peer closed"}}, std::uint64_t{3});
    page.sample("t_total", {}, std::int64_t{-2});
    EXPECT_EQ(page.text(),
              "# HELP t_total Things.\n"
              "# TYPE t_total counter\n"
              "t_total{a=\"x\\\"y\\\\z\\nw\",b=\"peer closed\"} 3\n"
              "t_total -2\n");
}

}  // namespace
