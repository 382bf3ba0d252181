#include "pkg/base/clock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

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

// A machine that slept for two hours: a time namespace whose boot-time clock runs two hours
// ahead of the monotonic one, as after a suspend. The real clock's elapsed time is the boot-time
// reading, so deadlines and silences set before the sleep count the two hours.
TEST(ClockTest, RealElapsedReadingCountsASuspend) {
  constexpr int64_t kSlept = 7200;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2: no time namespaces here; 3: the reading is not the boot-time clock.
    if (unshare(CLONE_NEWTIME) != 0) _exit(2);
    int fd = open("/proc/self/timens_offsets", O_WRONLY);
    std::string offs = fmt::format("boottime {} 0", kSlept);
    if (fd < 0 || write(fd, offs.data(), offs.size()) != ssize_t(offs.size())) _exit(2);
    close(fd);
    pid_t inner = fork();  // only children enter the new namespace
    if (inner < 0) _exit(2);
    if (inner == 0) {
      timespec boot{}, mono{};
      clock_gettime(CLOCK_BOOTTIME, &boot);
      clock_gettime(CLOCK_MONOTONIC, &mono);
      if (boot.tv_sec - mono.tv_sec < kSlept - 1) _exit(2);
      const int64_t m =
          std::chrono::duration_cast<std::chrono::seconds>(RealClock().Mono().time_since_epoch())
              .count();
      _exit(std::llabs(m - int64_t(boot.tv_sec)) <= 1 ? 0 : 3);
    }
    int st = 0;
    waitpid(inner, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 4);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 2) GTEST_SKIP() << "no time namespaces (needs root and Linux 5.6)";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the elapsed-time reading is not the boot-time clock";
}

// A sleep of an hour that spans a two-hour suspend (the elapsed reading jumps while the waits of
// the operating system stand still) ends within a slice of the wake-up.
std::atomic<int64_t> g_slept_ns{0};
MonoTime SleepyElapsed() { return BootClock::now() + Duration(g_slept_ns.load()); }

TEST(ClockTest, SleepSpanningASuspendEndsAfterTheWakeUp) {
  for (bool stoppable : {true, false}) {
    SCOPED_TRACE(stoppable);
    g_slept_ns = 0;
    std::stop_source stop;
    auto slept = std::async(std::launch::async, [&] {
      return SleepElapsed(1h, stoppable ? stop.get_token() : std::stop_token{}, &SleepyElapsed);
    });
    EXPECT_EQ(slept.wait_for(200ms), std::future_status::timeout);
    g_slept_ns = std::chrono::nanoseconds(2h).count();
    ASSERT_EQ(slept.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(slept.get());
  }
  // A stop request still ends the wait at once.
  g_slept_ns = 0;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SleepElapsed(1h, stop.get_token(), &SleepyElapsed));
}

}  // namespace
}  // namespace vorna
