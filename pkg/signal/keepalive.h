// Named constants of the signalling connection, the keepalive clamp, and the slot clock whose
// period the server sets in "hello" and which paces the client's periodic reports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/base/wake.h"

namespace vorna::signal {

inline constexpr int64_t KeepaliveSec = 25;
inline constexpr int64_t KeepaliveMinS = 5;
inline constexpr int64_t KeepaliveMaxS = 120;
inline constexpr std::chrono::seconds ReconnectMin{2};
inline constexpr std::chrono::seconds ReconnectMax{60};
inline constexpr std::chrono::seconds RateLimitHang{300};
// A snap carries the whole member list (about 270 bytes per member): 8 MiB holds more than
// 20 000 members and still bounds what one message can make us buffer.
inline constexpr size_t MaxFrameBytes = 8 << 20;
inline constexpr int DialErrRetry = 0;
inline constexpr int DialErrEnv = 1;
inline constexpr int DialErrFatal = 2;

// <= 0 -> 25, < 5 -> 5, > 120 -> 120, otherwise unchanged.
int64_t ClampKeepalive(int64_t s);

// Shared by the signalling handlers (which set the period) and the run loop (which waits on it).
// All members may be called from any thread.
class SlotClock {
 public:
  SlotClock() = default;
  SlotClock(const SlotClock&) = delete;
  SlotClock& operator=(const SlotClock&) = delete;

  int64_t Seconds() const { return ClampKeepalive(sec_.load()); }
  std::chrono::seconds Duration() const { return std::chrono::seconds(Seconds()); }
  // One pending wake-up at most; the run loop re-arms its slot timer when woken.
  Wake& Kick() { return kick_; }
  void ApplyHello(int64_t keepalive_s) {
    sec_.store(static_cast<int32_t>(ClampKeepalive(keepalive_s)));
    kick_.Notify();
  }
  // Restarts `timer` for one slot; Timer needs Stop() (dropping a pending expiry) and
  // Reset(duration). A null clock or timer does nothing.
  template <class Timer>
  static void ArmTimer(const SlotClock* clock, Timer* timer) {
    if (clock == nullptr || timer == nullptr) return;
    timer->Stop();
    timer->Reset(clock->Duration());
  }

 private:
  std::atomic<int32_t> sec_{static_cast<int32_t>(KeepaliveSec)};
  Wake kick_;
};

// A slot clock at the default period, shared by its users.
inline std::shared_ptr<SlotClock> NewSlotClock() { return std::make_shared<SlotClock>(); }

}  // namespace vorna::signal
