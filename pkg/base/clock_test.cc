#include "pkg/base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorna {
namespace {

using namespace std::chrono_literals;

// Elapsed time follows waits and advances only; stepping the wall clock, either way, leaves it.
TEST(ClockTest, FakeMonotonicReadingIgnoresWallClockSteps) {
  FakeClock c(FromUnixSeconds(1'800'000'000));
  const MonoTime m0 = c.Mono();
  EXPECT_NE(m0, MonoTime{});

  c.Advance(3s);
  EXPECT_TRUE(c.SleepFor(2s));
  EXPECT_EQ(c.Mono() - m0, 5s);
  EXPECT_EQ(UnixSeconds(c.Now()), 1'800'000'005);

  for (auto step : {-1h, 1h}) {
    const MonoTime before = c.Mono();
    c.Set(c.Now() + step);
    EXPECT_EQ(c.Mono(), before);
  }
  EXPECT_EQ(UnixSeconds(c.Now()), 1'800'000'005);

  // A stop request moves neither reading.
  std::stop_source stop;
  stop.request_stop();
  const MonoTime before = c.Mono();
  EXPECT_FALSE(c.SleepFor(10s, stop.get_token()));
  EXPECT_EQ(c.Mono(), before);
}

TEST(ClockTest, RealMonotonicReadingIsTheSteadyClock) {
  const auto lo = std::chrono::steady_clock::now();
  const MonoTime m = RealClock().Mono();
  const auto hi = std::chrono::steady_clock::now();
  EXPECT_LE(lo, m);
  EXPECT_LE(m, hi);
}

}  // namespace
}  // namespace vorna
