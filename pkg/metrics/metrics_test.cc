/*
 * Exercises the metrics module through its public calls. Every test starts with ResetForTest,
 * because counters, the signal flag and the histogram are process-wide and outlive a single test.
 * The first test feeds the histogram and reads its snapshot and text. The second checks counter
 * arithmetic, the reconnect and failover rules, label escaping and number formatting.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

namespace vorna::metrics {
namespace {

TEST(Metrics, HistogramBucketsAreCumulativeAndIgnoreImpossibleTimes) {
  ResetForTest();
  // -1.0 is dropped. 30.0 is counted but falls above every bound.
  for (double s : {0.0005, 0.003, 0.003, 0.2, 30.0, -1.0}) ObserveEchoRTT(s);
  HistogramSnapshot h = EchoRTT();
  ASSERT_EQ(h.bounds.size(), h.cumulative.size());
  EXPECT_EQ(h.count, 5u);  // the negative time is dropped
  EXPECT_DOUBLE_EQ(h.sum, 0.0005 + 0.003 + 0.003 + 0.2 + 30.0);
  // <=1ms: 1, <=5ms: 3, <=250ms: 4, the 30 s one only in +Inf.
  EXPECT_EQ(h.cumulative.front(), 1u);
  // Index 2 is the 5 ms bound: the 0.5 ms time and both 3 ms times.
  EXPECT_EQ(h.cumulative[2], 3u);
  // Index 7 is the 250 ms bound, which adds the 200 ms time.
  EXPECT_EQ(h.cumulative[7], 4u);
  EXPECT_EQ(h.cumulative.back(), 4u);

  TextWriter w;
  w.Histogram("x_seconds", {}, h);
  const std::string& t = w.Text();
  EXPECT_NE(t.find("x_seconds_bucket{le=\"0.001\"} 1\n"), std::string::npos) << t;
  // The +Inf bucket shows all five kept observations, including the 30 s one that no bound holds.
  EXPECT_NE(t.find("x_seconds_bucket{le=\"+Inf\"} 5\n"), std::string::npos) << t;
  EXPECT_NE(t.find("x_seconds_count 5\n"), std::string::npos) << t;
}

TEST(Metrics, CountersAndTheTextFormat) {
  ResetForTest();
  Inc(Counter::kRelayFailovers);
  Inc(Counter::kRelayFailovers, 2);
  EXPECT_EQ(Value(Counter::kRelayFailovers), 3u);
  EXPECT_EQ(Value(Counter::kSignalKicks), 0u);
  for (int i = 0; i < 3; ++i) NoteSignalConnected();
  EXPECT_EQ(Value(Counter::kSignalReconnects), 2u);  // the first connection is no reconnect
  NoteRelaySwitch("", "a:1");                        // first connection
  NoteRelaySwitch("a:1", "a:1");                     // the same node again
  NoteRelaySwitch("a:1", "b:1");                     // another node
  EXPECT_EQ(Value(Counter::kRelayReconnects), 1u);
  EXPECT_EQ(Value(Counter::kRelayFailovers), 4u);  // 3 counted above plus this one

  TextWriter w;
  w.Family("a_total", "counter", "Some help.");
  w.Sample("a_total", {}, uint64_t{7});
  w.Sample("a_total", {{"peer", "x\"y\\z\nw"}, {"b", "c"}}, 1.5);
  EXPECT_EQ(w.Text(),
            "# HELP a_total Some help.\n# TYPE a_total counter\n"
            "a_total 7\n"
            "a_total{peer=\"x\\\"y\\\\z\\nw\",b=\"c\"} 1.5\n");
  struct {
    double v;
    const char* want;
  } values[] = {
      {0, "0"}, {0.25, "0.25"}, {1e21, "1e+21"}, {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"}};
  for (const auto& c : values) EXPECT_EQ(FormatValue(c.v), c.want);
}

}  // namespace
}  // namespace vorna::metrics
