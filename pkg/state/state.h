// Join state of the client: phases, latched flags and the pure transitions between them.
//
// The client keeps one JoinSnapshot and one Latch under its lock and moves them only through these
// functions, so every rule about who may rejoin on their own lives here and is tested as a table.
#pragma once

#include <string>
#include <string_view>

namespace vorna::state {

// Phases as they appear in logs and on the page. A new client has the empty phase, which behaves
// like "Idle".
using JoinPhase = std::string;
inline constexpr std::string_view kIdle = "Idle";
inline constexpr std::string_view kDialing = "Dialing";
inline constexpr std::string_view kSigLive = "SigLive";
inline constexpr std::string_view kGranted = "Granted";
inline constexpr std::string_view kWelded = "Welded";
inline constexpr std::string_view kUserStopped = "UserStopped";
inline constexpr std::string_view kTokenRejected = "TokenRejected";
inline constexpr std::string_view kForceUpdateHold = "ForceUpdateHold";

// Events that latch flags or move the phase.
using JoinEvent = std::string;
inline constexpr std::string_view kEvUserConnect = "user_connect";
inline constexpr std::string_view kEvUserStop = "user_stop";
inline constexpr std::string_view kEvTokenFatal = "token_fatal";
inline constexpr std::string_view kEvTokenChanged = "token_changed";
inline constexpr std::string_view kEvOtaForce = "ota_force";
inline constexpr std::string_view kEvOtaCurrent = "ota_current";
inline constexpr std::string_view kEvDialFatal = "dial_fatal";
inline constexpr std::string_view kEvKick = "kick";

struct JoinSnapshot {
  JoinPhase Phase;
  std::string AssignedIP;
  bool operator==(const JoinSnapshot&) const = default;
};

struct Latch {
  bool SessionDead = false;
  bool UserStopped = false;
  bool ForceHold = false;
  bool operator==(const Latch&) const = default;
};

// The data plane should be (or become) up: "Welded", "Dialing", "Granted", "SigLive".
bool WantData(const JoinSnapshot& s);
Latch ApplyLatch(Latch cur, std::string_view event);
JoinSnapshot LatchJoin(const JoinSnapshot& cur, std::string_view event);
JoinSnapshot ApplyJoin(const JoinSnapshot& cur, std::string_view next, std::string_view address);
inline bool CanWeld(std::string_view address) { return !address.empty(); }

}  // namespace vorna::state
