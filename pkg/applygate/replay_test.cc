/*
 * Drives Replayer on a FakeClock, so each series runs to its end without real waiting. Every test
 * arms a series with the Fixture's counting callbacks, joins it through WaitIdleForTest, and then
 * checks the apply count, the sleeps the clock recorded and that the flag is back at 0. The cases
 * cover giving up, stopping early, a refused second arm, missing callbacks, Stop, and a throwing
 * apply.
 */
#include "pkg/applygate/replay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

namespace vorna::applygate {
namespace {

using std::chrono::milliseconds;

struct Fixture {
  FakeClock clock{FromUnixSeconds(1'800'000'000)};
  std::atomic<int32_t> flag{0};
  std::atomic<int> applies{0};
  // The default is so large that still() stays true for a whole series.
  std::atomic<int> still_until{1 << 30};  // still() turns false once this many applies ran
  std::function<bool()> still = [this] { return applies.load() < still_until.load(); };
  std::function<void()> apply = [this] { applies++; };
};

TEST(ReplayTest, GivesUpAfterElevenTriesWithCappedDoubling) {
  Fixture f;
  Replayer r(f.clock);
  ASSERT_TRUE(r.ArmReplay(f.flag, f.still, f.apply));
  r.WaitIdleForTest();
  EXPECT_EQ(f.applies.load(), 12);  // the immediate one plus 11 retries
  // Trace: 300, 600 and 1200 ms, then 2400 is capped to 2000 for the remaining eight waits, which
  // makes eleven sleeps.
  std::vector<Duration> want = {milliseconds(300), milliseconds(600), milliseconds(1200)};
  want.resize(11, milliseconds(2000));
  EXPECT_EQ(f.clock.Sleeps(), want);
  EXPECT_EQ(f.flag.load(), 0);
}

TEST(ReplayTest, EndsAsSoonAsNothingIsSkipped) {
  struct Case {
    int still_until;
    int applies;
    size_t waits;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {3, 3, 2}};
  for (const auto& c : cases) {
    Fixture f;
    f.still_until = c.still_until;
    Replayer r(f.clock);
    ASSERT_TRUE(r.ArmReplay(f.flag, f.still, f.apply));
    r.WaitIdleForTest();
    EXPECT_EQ(f.applies.load(), c.applies) << c.still_until;
    EXPECT_EQ(f.clock.Sleeps().size(), c.waits) << c.still_until;
    EXPECT_EQ(f.flag.load(), 0);
  }
}

TEST(ReplayTest, SecondArmDuringSeriesStartsNothing) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Blocks inside apply, so the first series stays running and the flag stays at 1 while the
  // second ArmReplay is tried.
  auto blocking = [&] {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    f.applies++;
  };
  Replayer r(f.clock);
  f.still_until = 1;
  ASSERT_TRUE(r.ArmReplay(f.flag, f.still, blocking));
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  std::atomic<int> second{0};
  EXPECT_FALSE(r.ArmReplay(f.flag, f.still, [&] { second++; }));
  EXPECT_EQ(f.flag.load(), 1);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  r.WaitIdleForTest();
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(f.flag.load(), 0);
  // Once the series is over, the next skip arms a new one.
  f.still_until = 2;
  EXPECT_TRUE(r.ArmReplay(f.flag, f.still, f.apply));
  r.WaitIdleForTest();
  EXPECT_EQ(f.applies.load(), 2);
}

TEST(ReplayTest, MissingCallbackOrStoppedStartsNothing) {
  Fixture f;
  Replayer r(f.clock);
  EXPECT_FALSE(r.ArmReplay(f.flag, nullptr, f.apply));
  EXPECT_FALSE(r.ArmReplay(f.flag, f.still, nullptr));
  EXPECT_EQ(f.flag.load(), 0);
  r.Stop();
  EXPECT_FALSE(r.ArmReplay(f.flag, f.still, f.apply));
  EXPECT_EQ(f.flag.load(), 0);
  EXPECT_EQ(f.applies.load(), 0);
}

// Stop cancels a series waiting on the real clock and clears the flag; a throwing apply also
// clears it instead of blocking every later series.
TEST(ReplayTest, StopAndThrowEndTheSeriesCleanly) {
  std::atomic<int32_t> flag{0};
  std::atomic<int> applies{0};
  {
    // On the real clock the series really waits 300 ms. The immediate apply runs whatever happens,
    // and a second one runs only if Stop lands after that first wait.
    Replayer r(RealClock());
    ASSERT_TRUE(r.ArmReplay(
        flag, [] { return true; }, [&] { applies++; }));
    r.Stop();
  }
  EXPECT_EQ(flag.load(), 0);
  EXPECT_GE(applies.load(), 1);
  EXPECT_LE(applies.load(), 2);

  Fixture f;
  Replayer r(f.clock);
  // Run catches the exception and the thread still clears the flag afterwards.
  ASSERT_TRUE(r.ArmReplay(f.flag, f.still, [] { throw std::runtime_error("boom"); }));
  r.WaitIdleForTest();
  EXPECT_EQ(f.flag.load(), 0);
}

}  // namespace
}  // namespace vorna::applygate
