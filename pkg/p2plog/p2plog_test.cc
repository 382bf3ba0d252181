/*
 * Checks TraceStamp's zero padding and the shape of a Log line under a fixed UTC zone, so the
 * expected clock fields do not depend on the host's zone.
 */
#include "pkg/p2plog/p2plog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace vorna::p2plog {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class UTCZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // localtime_r reads the zone, so TZ is set and tzset() reloads it before each test.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(UTCZone, TraceStampPadsEveryField) {
  // 2026-03-14 09:05:01.007 UTC
  SysTime t = FromUnixSeconds(1773479101) + std::chrono::milliseconds(7);
  EXPECT_EQ(TraceStamp(t), "09:05:01.007");
  // 999999 µs becomes 999 ms by truncation: the stamp never rounds up into the next second.
  EXPECT_EQ(TraceStamp(FromUnixSeconds(1773532799) + std::chrono::microseconds(999999)),
            "23:59:59.999");
}

TEST_F(UTCZone, LogWritesTaggedLineWithoutLevel) {
  log::Capture cap;
  // The format arguments fill the body after the tag and stamp, with no level word between them.
  Log("weld {} -> {}", "peerA", 3);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_THAT(cap.Lines()[0],
              MatchesRegex(R"(\[P2P\] [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} weld peerA -> 3)"));
}

}  // namespace
}  // namespace vorna::p2plog
