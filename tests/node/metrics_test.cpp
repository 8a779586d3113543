/*
 * Pins the text a Metrics registry renders and the registrations it refuses. Values come in three
 * sorts: a Counter kept in the registry, a gauge read through a callback, and a counter read
 * through a callback. Comparing render() with exact text checks family order, the HELP and TYPE
 * lines, escaping and number format together. Several callbacks capture locals of the test by
 * reference, so those locals must live until the last render. The final test runs Counter::inc()
 * on four threads while the main thread renders.
 */
#include "node/Metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using dev::node::Counter;
using dev::node::Metrics;

TEST(Metrics, RendersFamiliesInRegistrationOrderWithLabels) {
  Metrics metrics;
  Counter& stored = metrics.counter("tarnwick_blocks_stored_total", "Blocks stored.");
  Counter& refused = metrics.counter("tarnwick_blocks_refused_total", "Blocks refused, by reason.",
                                     {{"reason", "WrongProposer"}});
  // The returned reference is dropped on purpose: registration alone must make the sample appear,
  // with value 0. It joins the existing family, so HELP and TYPE are written once for both
  // reasons.
  metrics.counter("tarnwick_blocks_refused_total", "Blocks refused, by reason.",
                  {{"reason", "UnknownParent"}});
  double height = 7;
  metrics.gauge("tarnwick_clock_height", "Height of the clock.", [&] { return height; });
  stored.inc();
  stored.inc(2);
  refused.inc();
  // Changed after registration and before render(), so the expected 8 shows that the callback runs
  // at render time and not when the gauge is registered.
  height = 8;

  EXPECT_EQ(metrics.render(),
            "# HELP tarnwick_blocks_stored_total Blocks stored.\n"
            "# TYPE tarnwick_blocks_stored_total counter\n"
            "tarnwick_blocks_stored_total 3\n"
            "# HELP tarnwick_blocks_refused_total Blocks refused, by reason.\n"
            "# TYPE tarnwick_blocks_refused_total counter\n"
            "tarnwick_blocks_refused_total{reason=\"WrongProposer\"} 1\n"
            "tarnwick_blocks_refused_total{reason=\"UnknownParent\"} 0\n"
            "# HELP tarnwick_clock_height Height of the clock.\n"
            "# TYPE tarnwick_clock_height gauge\n"
            "tarnwick_clock_height 8\n");
}

TEST(Metrics, SameNameAndLabelsGiveTheSameCounter) {
  Metrics metrics;
  Counter& a = metrics.counter("x_total", "X.", {{"m", "status"}});
  Counter& b = metrics.counter("x_total", "X.", {{"m", "status"}});
  // Comparing addresses shows that both callers share one count, which two counters with equal
  // values would not.
  EXPECT_EQ(&a, &b);
}

TEST(Metrics, EscapesLabelValuesAndHelp) {
  Metrics metrics;
  // After C++ unescaping, the help holds a real newline and one backslash, and the label value
  // holds a quote, a backslash and a newline. Each must come out as a two-character escape, or it
  // would break the line-based format.
  metrics.counter("e_total", "Line one\nback\\slash", {{"v", "a\"b\\c\nd"}});
  EXPECT_EQ(metrics.render(),
            "# HELP e_total Line one\\nback\\\\slash\n"
            "# TYPE e_total counter\n"
            "e_total{v=\"a\\\"b\\\\c\\nd\"} 0\n");
}

TEST(Metrics, GaugeValuesKeepFractionsAndSpecialValues) {
  Metrics metrics;
  metrics.gauge("g", "G.", [] { return 0.25; }, {{"k", "frac"}});
  metrics.gauge("g", "G.", [] { return 1.0 / 0.0; }, {{"k", "inf"}});
  EXPECT_EQ(metrics.render(),
            "# HELP g G.\n"
            "# TYPE g gauge\n"
            "g{k=\"frac\"} 0.25\n"
            "g{k=\"inf\"} +Inf\n");
}

TEST(Metrics, RefusesBadNamesAndTypeClashes) {
  Metrics metrics;
  EXPECT_THROW(metrics.counter("9lives", "No."), std::invalid_argument);
  EXPECT_THROW(metrics.counter("has space", "No."), std::invalid_argument);
  // Label names are checked as well as metric names; the hyphen is what fails here.
  EXPECT_THROW(metrics.counter("ok_total", "No.", {{"bad-label", "v"}}), std::invalid_argument);
  metrics.counter("both_total", "Counter.");
  EXPECT_THROW(metrics.gauge("both_total", "Gauge.", [] { return 1.0; }), std::invalid_argument);
  // Counters are named with the _total suffix, kept here or elsewhere.
  EXPECT_THROW(metrics.counter("blocks", "No."), std::invalid_argument);
  // The suffix has to end the name: "blocks_totals" contains "_total" but does not end with it.
  EXPECT_THROW(metrics.counterFrom("blocks_totals", "No.", [] { return uint64_t{1}; }),
               std::invalid_argument);
  // One label set is kept either here or elsewhere, not both.
  metrics.counterFrom("kept_total", "Kept.", [] { return uint64_t{1}; }, {{"k", "a"}});
  EXPECT_THROW(metrics.counter("kept_total", "Kept.", {{"k", "a"}}), std::invalid_argument);
  EXPECT_THROW(metrics.counterFrom("both_total", "Counter.", [] { return uint64_t{1}; }),
               std::invalid_argument);
}

TEST(Metrics, ReadsCountersKeptElsewhereAtEveryRender) {
  Metrics metrics;
  uint64_t bytesIn = 5;
  metrics.counterFrom("p_bytes_total", "Bytes.", [&] { return bytesIn; }, {{"direction", "in"}});
  // The largest uint64_t, 2^64 - 1, which would be rounded if it passed through a double.
  metrics.counterFrom("p_bytes_total", "Bytes.", [] { return uint64_t{18446744073709551615u}; },
                      {{"direction", "out"}});
  const std::string first =
      "# HELP p_bytes_total Bytes.\n"
      "# TYPE p_bytes_total counter\n"
      "p_bytes_total{direction=\"in\"} 5\n"
      "p_bytes_total{direction=\"out\"} 18446744073709551615\n";
  EXPECT_EQ(metrics.render(), first);
  bytesIn = 9007199254740993u;  // past a double's exact integers: written exactly
  EXPECT_EQ(metrics.render(),
            "# HELP p_bytes_total Bytes.\n"
            "# TYPE p_bytes_total counter\n"
            "p_bytes_total{direction=\"in\"} 9007199254740993\n"
            "p_bytes_total{direction=\"out\"} 18446744073709551615\n");
}

TEST(Metrics, TakesOneSnapshotPerRenderForAllReaders) {
  Metrics metrics;
  int scrapes = 0;
  int snapshot = 0;
  // The hook runs once before the readers. The first render sets snapshot to 10 and the readers
  // give 10, 11 and 12; a hook run per reader would give 10, 21 and 32 instead.
  metrics.onScrape([&] { snapshot = ++scrapes * 10; });
  metrics.gauge("a", "A.", [&] { return double(snapshot); });
  metrics.gauge("b", "B.", [&] { return double(snapshot + 1); }, {{"k", "x"}});
  metrics.counterFrom("c_total", "C.", [&] { return uint64_t(snapshot + 2); });
  EXPECT_EQ(metrics.render(),
            "# HELP a A.\n# TYPE a gauge\na 10\n"
            "# HELP b B.\n# TYPE b gauge\nb{k=\"x\"} 11\n"
            "# HELP c_total C.\n# TYPE c_total counter\nc_total 12\n");
  EXPECT_EQ(scrapes, 1);
  EXPECT_EQ(metrics.render(),
            "# HELP a A.\n# TYPE a gauge\na 20\n"
            "# HELP b B.\n# TYPE b gauge\nb{k=\"x\"} 21\n"
            "# HELP c_total C.\n# TYPE c_total counter\nc_total 22\n");
  EXPECT_EQ(scrapes, 2);
}

TEST(MetricsThreads, CountersAddUpAcrossThreadsWhileRendering) {
  Metrics metrics;
  Counter& c = metrics.counter("c_total", "C.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.inc();
    });
  }
  // The text is discarded because counts seen midway depend on scheduling. The exact total, 4 *
  // 10000 = 40000, is fixed once every thread is joined.
  for (int i = 0; i < 20; ++i) (void)metrics.render();
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 40000u);
  EXPECT_NE(metrics.render().find("c_total 40000\n"), std::string::npos);
}

}  // namespace
