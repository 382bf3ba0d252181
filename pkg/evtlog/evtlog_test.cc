/*
 * Checks the layout of a valid line, that each Check rule rejects a record breaking only that
 * rule, and that Log turns a bad record into a drop line.
 */
#include "pkg/evtlog/evtlog.h"

#include <gtest/gtest.h>

#include "pkg/base/log.h"

namespace vorna::evtlog {
namespace {

// Passes every rule; the padded event shows that Check trims it while Line keeps it.
Rec Good() {
  Rec r;
  r.Event = " join ";
  r.SN = "linux-PC0123";
  r.Pub8 = "abcdefgh";
  r.SpaceTail = "wxyz";
  r.Trace = "3";
  r.Phase = "Welded";
  r.Latch = "-";
  r.CloseCode = 1000;
  r.WantData = true;
  return r;
}

TEST(EvtlogTest, LineFormatKeepsEventAsGiven) {
  auto line = Good().Line();
  ASSERT_TRUE(line) << line.error().text();
  // The empty Level becomes info, and the bool prints as true.
  EXPECT_EQ(*line,
            "evt= join  lv=info sn=linux-PC0123 pub=abcdefgh space=wxyz trace=3 phase=Welded "
            "latch=- close=1000 want=true");
}

TEST(EvtlogTest, CheckRules) {
  struct Case {
    void (*mutate)(Rec&);
    const char* want;
  } cases[] = {
      {[](Rec& r) { r.Event = " "; }, "evtlog: 缺 event"},
      {[](Rec& r) { r.Event = "boom"; }, "evtlog: 未知 event \"boom\""},
      {[](Rec& r) { r.SN = ""; }, "evtlog: 缺 sn"},
      {[](Rec& r) { r.Trace = ""; }, "evtlog: 缺 trace"},
      {[](Rec& r) { r.SpaceTail = "VORNA_NET_"; }, "evtlog: SpaceTail 禁止完整 Token"},
      {[](Rec& r) { r.SpaceTail = "123456789"; }, "evtlog: SpaceTail 禁止完整 Token"},
      {[](Rec& r) { r.Pub8 = "123456789"; }, "evtlog: Pub8 超长"},
  };
  // Each case starts from Good, so exactly one rule breaks; the expected text also shows which
  // rule Check reports.
  for (const auto& c : cases) {
    Rec r = Good();
    c.mutate(r);
    auto s = r.Check();
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().text(), c.want);
  }
  // An empty tail is allowed: the rule only limits what is present.
  Rec empty_tail = Good();
  empty_tail.SpaceTail = "";
  EXPECT_TRUE(empty_tail.Check());
}

TEST(EvtlogTest, LogDropsBadRecordsWithReason) {
  // Collects the lines Log writes, so the drop line and the good line can be compared in order.
  log::Capture cap;
  Rec bad = Good();
  bad.SN = "";
  Log(bad);
  Log(Good());
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[EVT] 丢弃: evtlog: 缺 sn");
  EXPECT_TRUE(lines[1].starts_with("[EVT] evt= join  lv=info"));
}

}  // namespace
}  // namespace vorna::evtlog
