// Time as a parameter: production code takes a Clock so that back-off, expiry and schedules are
// tested without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace vorna {

using SysTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Now() is the wall clock: for what a person or a peer reads (log stamps, signatures, handshake
// times). Mono() never jumps when the wall clock is set, so every deadline, period and freshness
// window measures elapsed time with it.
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
