// Time as a parameter: production code takes a Clock so that back-off, expiry and schedules are
// tested without waiting.
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace vorna {

// Elapsed time including the time the machine spent suspended. The monotonic clock stops during a
// suspend while the world (the server's session time-outs, peers' handshakes) goes on, so every
// deadline, period and silence that stands for time passing in the world is measured on this one.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

using SysTime = std::chrono::system_clock::time_point;
using MonoTime = BootClock::time_point;
using Duration = std::chrono::nanoseconds;

// Waits of the operating system (condition variables, poll, timers) run on the monotonic clock
// and so stand still during a suspend. Long waits are cut into slices of at most this length and
// the deadline is checked against BootClock after each, so a wait that spans a suspend ends at
// most one slice after the wake-up. Longer slices would wake idle threads less often.
inline constexpr Duration kWaitSlice = std::chrono::seconds(5);
inline Duration WaitSlice(Duration left) { return left < kWaitSlice ? left : kWaitSlice; }

// Now() is the wall clock: for what a person or a peer reads (log stamps, signatures, handshake
// times). Mono() never jumps when the wall clock is set and goes on counting while the machine
// sleeps (BootClock), so every deadline, period and freshness window measures elapsed time with
// it, and SleepFor ends once that much of it has passed.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
  // The default follows Now(); it suits only test clocks that never step back. The real and the
  // fake clock keep a reading of their own.
  virtual MonoTime Mono() {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(Now().time_since_epoch()));
  }
  // Sleeps for `d` or until `stop` is requested. Returns false when woken by the stop request.
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) = 0;
};

// The process's real clock (thread-safe, shared).
Clock& RealClock();

// The real clock's SleepFor: waits in slices until `d` has passed on `elapsed` (BootClock::now
// outside tests, where a stand-in reading can jump as a suspend does) or `stop` is requested.
bool SleepElapsed(Duration d, std::stop_token stop, MonoTime (*elapsed)() = &BootClock::now);

// A clock that only moves when told to. SleepFor advances the clock by the requested amount at
// once and records it, so a test can read the exact sequence of waits. SleepFor and Advance move
// both readings; Set steps the wall clock alone, the way an administrator or NTP would.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start);
  SysTime Now() override;
  MonoTime Mono() override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  void Advance(Duration d);
  void Set(SysTime t);
  std::vector<Duration> Sleeps();

 private:
  std::mutex mu_;
  SysTime now_;
  // Far from zero, so that code treating a zero time as "never" is not fooled in tests.
  MonoTime mono_ = MonoTime(std::chrono::hours(1000));
  std::vector<Duration> sleeps_;
};

// Local-time formatting helpers.
// "2026-03-14T09:05:01+08:00" ("Z" for UTC).
std::string FormatRFC3339Local(SysTime t);
// "2026/03/14 09:05:01.123456"
std::string FormatLogStamp(SysTime t);
// "20260314"
std::string FormatYYYYMMDD(SysTime t);
int64_t UnixSeconds(SysTime t);
SysTime FromUnixSeconds(int64_t s);

}  // namespace vorna
