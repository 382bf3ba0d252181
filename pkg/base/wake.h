// Wake: a coalescing one-slot wake-up. Notify never blocks; several notifications before a wait
// count as one. Wait returns true when notified, false on time-out or stop request.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "pkg/base/clock.h"

namespace vorna {

class Wake {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Takes a pending notification without waiting.
  bool TryTake() {
    std::lock_guard lock(mu_);
    bool p = pending_;
    pending_ = false;
    return p;
  }

  // The time-out counts a suspend of the machine (BootClock).
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d, std::stop_token stop = {}) {
    const MonoTime deadline = BootClock::now() + std::chrono::duration_cast<Duration>(d);
    std::unique_lock lock(mu_);
    for (;;) {
      Duration left = deadline - BootClock::now();
      bool got = cv_.wait_for(lock, stop, WaitSlice(std::max(left, Duration::zero())),
                              [this] { return pending_; });
      if (got) {
        pending_ = false;
        return true;
      }
      if (stop.stop_requested() || BootClock::now() >= deadline) return false;
    }
  }

  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    bool got = cv_.wait(lock, stop, [this] { return pending_; });
    if (got) pending_ = false;
    return got;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace vorna
