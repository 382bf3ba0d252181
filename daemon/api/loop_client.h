// The client operations the run loop and the web connect/disconnect requests use. The daemon's
// Client implements it; the run loop is written against this seam so that its timing rules
// (back-off, grant wait, slot ticks, tear-down) are tested with a scripted fake.
//
// Every operation takes the client lock itself and may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vorna::daemon {

class LoopClient {
 public:
  virtual ~LoopClient() = default;

  virtual bool IsConnected() = 0;
  virtual std::string AssignedIP() = 0;
  virtual bool TokenReady() = 0;
  virtual bool AutoConnectEnabled() = 0;
  virtual Status ValidateConfig() = 0;
  virtual Status Connect() = 0;
  virtual bool WaitIP(std::chrono::milliseconds d) = 0;
  virtual std::string LastDialHint() = 0;
  virtual bool TokenInvalid() = 0;
  virtual void RejectInvalidToken() = 0;
  virtual bool SigConnected() = 0;
  virtual bool IsSessionDead() = 0;
  virtual bool UserStoppedFlag() = 0;
  virtual void MarkUserStopped() = 0;
  virtual void ClearUserStopped() = 0;
  virtual void EnableForceAutoAfterUpdate() = 0;
  virtual Status Disconnect() = 0;
  virtual Status Shutdown() = 0;

  // Signalling upkeep, called on every slot tick.
  virtual void EnsureSignal() = 0;
  virtual void KickStaleSignal() = 0;
  virtual void MaybeSendUp() = 0;
  // One capability slot round; absent until the capability runner exists (then a no-op).
  virtual void RunCapSlot() = 0;

  // The slot period in seconds (clamped 5..120, 25 when unset) and the one-slot kick the server's
  // "hello" posts so the loop re-arms its timer with the new period.
  virtual int SlotSeconds() = 0;
  // Takes a pending slot kick; true when one was pending.
  virtual bool TakeSlotKick() = 0;
  // Called (without the client lock) every time a kick is posted, so that the loop's one wait
  // wakes up. Set once by the run loop before the loop starts.
  virtual void SetSlotKickListener(std::function<void()> listener) = 0;

  // Whether the tunnel interface exists on the host.
  virtual bool InterfaceUp() = 0;
};

}  // namespace vorna::daemon
