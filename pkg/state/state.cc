/*
 * Transition rules for the join state. No function here keeps state: each one builds a new value
 * from the old one and an event or phase name.
 */
#include "pkg/state/state.h"

namespace vorna::state {

bool WantData(const JoinSnapshot& s) {
  // True only in these four phases.
  return s.Phase == kWelded || s.Phase == kDialing || s.Phase == kGranted || s.Phase == kSigLive;
}

// Each event sets or clears latch flags, and any other event returns cur unchanged.
Latch ApplyLatch(Latch cur, std::string_view event) {
  if (event == kEvKick || event == kEvDialFatal) {
    cur.SessionDead = true;
  } else if (event == kEvTokenFatal) {
    cur.SessionDead = true;
    cur.UserStopped = true;
  } else if (event == kEvUserStop) {
    cur.UserStopped = true;
  } else if (event == kEvUserConnect || event == kEvTokenChanged) {
    cur.SessionDead = false;
    cur.UserStopped = false;
  } else if (event == kEvOtaForce) {
    cur.ForceHold = true;
  } else if (event == kEvOtaCurrent) {
    cur.ForceHold = false;
  }
  return cur;
}

JoinSnapshot LatchJoin(const JoinSnapshot& cur, std::string_view event) {
  JoinSnapshot next = cur;
  if (event == kEvOtaForce) {
    next.Phase = kForceUpdateHold;
  } else if (event == kEvUserStop) {
    next = {std::string(kUserStopped), ""};
  } else if (event == kEvTokenFatal) {
    next = {std::string(kTokenRejected), ""};
  } else if (event == kEvTokenChanged) {
    next = {std::string(kIdle), ""};
  } else if (event == kEvUserConnect) {
    // Connecting moves to dialing and keeps the address, unless the state is already welded with
    // an address.
    if (!(cur.Phase == kWelded && !cur.AssignedIP.empty())) next.Phase = kDialing;
  } else if (event == kEvOtaCurrent) {
    // Leaving the forced-update hold returns to welded when an address is held, and to idle
    // otherwise.
    if (cur.Phase == kForceUpdateHold) {
      if (cur.AssignedIP.empty()) {
        next = {std::string(kIdle), ""};
      } else {
        next.Phase = kWelded;
      }
    }
  }
  return next;
}

JoinSnapshot ApplyJoin(const JoinSnapshot&, std::string_view next, std::string_view address) {
  // The previous snapshot is ignored. A weld whose address fails CanWeld is recorded as granted,
  // and the idle, user-stopped and token-rejected phases drop the address.
  if (next == kWelded && !CanWeld(address)) return {std::string(kGranted), std::string(address)};
  if (next == kIdle || next == kUserStopped || next == kTokenRejected) {
    return {std::string(next), ""};
  }
  return {std::string(next), std::string(address)};
}

}  // namespace vorna::state
