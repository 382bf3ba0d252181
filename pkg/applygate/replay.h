// The replay series: while the last weld left some peer unwelded (a relay not ready yet), weld
// again a few times with growing pauses — 300 ms, doubled, capped at 2 s, 11 tries after the first.
//
// Ownership: the caller (the client) owns one Replayer for its lifetime. Each armed series runs on
// a thread owned by the Replayer; Stop() and the destructor cancel the pending waits and join every
// series thread, so nothing outlives the owner. The owner must not hold a lock that `apply` takes
// while calling Stop() or destroying the Replayer.
// Threads: ArmReplay and Stop may be called from any thread (ArmReplay typically under the client
// lock: it never blocks on a running series). `still` and `apply` are called on the series thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/base/clock.h"

namespace vorna::applygate {

// Applies after the immediate one; the pause before each: 300 ms, doubled, capped at 2 s.
inline constexpr int kReplayTries = 11;
inline constexpr Duration kReplayFirstWait = std::chrono::milliseconds(300);
inline constexpr Duration kReplayMaxWait = std::chrono::seconds(2);

class Replayer {
 public:
  explicit Replayer(Clock& clock);
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  // Starts a series unless a callback is missing or `flag` cannot be changed from 0 to 1 (a series
  // is already running). The series clears `flag` to 0 when it ends, however it ends. Returns
  // whether a series was started. A stopped Replayer starts nothing. `flag` must outlive the
  // Replayer (or its Stop()).
  bool ArmReplay(std::atomic<int32_t>& flag, std::function<bool()> still,
                 std::function<void()> apply);

  // Cancels pending waits (a running apply finishes) and joins every series; idempotent. Not to
  // be called from `still` or `apply`.
  void Stop();
  // Waits until every series started so far has ended by itself.
  void WaitIdleForTest();

 private:
  struct Series {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  void Run(std::stop_token stop, const std::function<bool()>& still,
           const std::function<void()>& apply);
  void ReapLocked();

  Clock& clock_;
  std::mutex mu_;
  bool stopped_ = false;                       // guarded by mu_
  std::list<std::unique_ptr<Series>> series_;  // guarded by mu_
};

}  // namespace vorna::applygate
