/*
 * Provides the real clock, which reads the wall clock and BootClock and sleeps through
 * SleepElapsed, the fake clock used by tests, and local-time formatting. SleepElapsed measures its
 * deadline on an elapsed-time source and waits in slices, so a wait that stands still across a
 * suspend still ends near the deadline. FakeClock guards its readings with a mutex and records
 * every requested sleep. Formatting goes through LocalTm, which uses localtime_r and so follows
 * the TZ setting.
 */
#include "pkg/base/clock.h"

#include <fmt/format.h>

#include <ctime>
#include <thread>

namespace vorna {
namespace {

class SystemClock : public Clock {
 public:
  SysTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return BootClock::now(); }
  bool SleepFor(Duration d, std::stop_token stop) override { return SleepElapsed(d, stop); }
};

// Splits a time into whole seconds, floored, and microseconds. For example, 1773479101 s plus 42
// µs gives usec 42.
struct tm LocalTm(SysTime t, long* usec) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  if (usec) *usec = long(std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count());
  time_t tt = time_t(secs.count());
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  return tmv;
}

}  // namespace

Clock& RealClock() {
  // Never destroyed: background threads may still ask for the time while the process exits.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

bool SleepElapsed(Duration d, std::stop_token stop, MonoTime (*elapsed)()) {
  // The deadline is fixed once on the elapsed source, and the time left is measured against it on
  // every pass.
  const MonoTime deadline = elapsed() + d;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    if (stop.stop_requested()) return false;
    Duration left = deadline - elapsed();
    if (left <= Duration::zero()) return true;
    // When a stop can be requested, the wait wakes on it. The predicate is always false, so the
    // wait ends only by stop or by timeout, and the loop then checks again. With no possible stop,
    // a plain sleep suffices.
    if (stop.stop_possible()) {
      cv.wait_for(lock, stop, WaitSlice(left), [] { return false; });
    } else {
      std::this_thread::sleep_for(WaitSlice(left));
    }
  }
}

FakeClock::FakeClock(SysTime start) : now_(start) {}

SysTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

MonoTime FakeClock::Mono() {
  std::lock_guard lock(mu_);
  return mono_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  // The sleep is recorded before the stop check, so a stopped sleep still appears in Sleeps() but
  // does not move the clock.
  std::lock_guard lock(mu_);
  sleeps_.push_back(d);
  if (stop.stop_requested()) return false;
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  return true;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
}

// Only the wall clock steps; Mono() keeps its reading.
void FakeClock::Set(SysTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

std::vector<Duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::string FormatRFC3339Local(SysTime t) {
  struct tm tmv = LocalTm(t, nullptr);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tmv.tm_year + 1900,
                                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  // tm_gmtoff is in seconds east of UTC; for example, 28800 prints "+08:00".
  long off = tmv.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // For example, -19800 becomes "-" followed by 05:30.
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatLogStamp(SysTime t) {
  long usec = 0;
  struct tm tmv = LocalTm(t, &usec);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06}", tmv.tm_year + 1900,
                     tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, usec);
}

std::string FormatYYYYMMDD(SysTime t) {
  struct tm tmv = LocalTm(t, nullptr);
  return fmt::format("{:04}{:02}{:02}", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
}

int64_t UnixSeconds(SysTime t) {
  // Flooring rounds times before the epoch down, so -0.5 s gives -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

SysTime FromUnixSeconds(int64_t s) { return SysTime(std::chrono::seconds(s)); }

}  // namespace vorna
