/*
 * Table tests for the pure join transitions. They check which flags each event sets or clears, how
 * events move a snapshot's phase and address, and which phases want the data plane; each row
 * prints its event, and phase, when it fails.
 */
#include "pkg/state/state.h"

#include <gtest/gtest.h>

namespace vorna::state {
namespace {

// Each row starts from either no flags or all flags, so a row shows both what an event sets and
// what it clears. For example, user_connect from all three set leaves only ForceHold, and an
// unknown event such as hello changes nothing.
TEST(StateTest, ApplyLatchTable) {
  const Latch none{};
  const Latch all{true, true, true};
  struct Case {
    const char* event;
    Latch from, want;
  } cases[] = {
      {"kick", none, {true, false, false}},
      {"dial_fatal", none, {true, false, false}},
      {"token_fatal", none, {true, true, false}},
      {"user_stop", none, {false, true, false}},
      {"user_connect", all, {false, false, true}},
      {"token_changed", all, {false, false, true}},
      {"ota_force", none, {false, false, true}},
      {"ota_current", all, {true, true, false}},
      {"hello", all, all},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyLatch(c.from, c.event), c.want) << c.event;
}

// A stop or a rejected token drops the address, while an update hold keeps it so ota_current can
// return to Welded. Kick and dial_fatal leave the snapshot untouched and only latch flags.
TEST(StateTest, LatchJoinTable) {
  struct Case {
    JoinSnapshot from;
    const char* event;
    JoinSnapshot want;
  } cases[] = {
      {{"Welded", "10.9.0.2"}, "ota_force", {"ForceUpdateHold", "10.9.0.2"}},
      {{"Welded", "10.9.0.2"}, "user_stop", {"UserStopped", ""}},
      {{"Welded", "10.9.0.2"}, "token_fatal", {"TokenRejected", ""}},
      {{"Welded", "10.9.0.2"}, "token_changed", {"Idle", ""}},
      // A second connect request does not restart a welded data plane.
      {{"Welded", "10.9.0.2"}, "user_connect", {"Welded", "10.9.0.2"}},
      {{"Welded", ""}, "user_connect", {"Dialing", ""}},
      {{"Granted", "10.9.0.2"}, "user_connect", {"Dialing", "10.9.0.2"}},
      {{"", ""}, "user_connect", {"Dialing", ""}},
      {{"ForceUpdateHold", "10.9.0.2"}, "ota_current", {"Welded", "10.9.0.2"}},
      {{"ForceUpdateHold", ""}, "ota_current", {"Idle", ""}},
      {{"Dialing", ""}, "ota_current", {"Dialing", ""}},
      {{"SigLive", "x"}, "kick", {"SigLive", "x"}},
      {{"SigLive", "x"}, "dial_fatal", {"SigLive", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LatchJoin(c.from, c.event), c.want) << c.from.Phase << " + " << c.event;
  }
}

// ApplyJoin turns a Welded request with no address into Granted, and phases outside the data plane
// keep no address. The empty phase counts as not wanting data.
TEST(StateTest, ApplyJoinAndWantData) {
  EXPECT_EQ(ApplyJoin({}, "Welded", ""), (JoinSnapshot{"Granted", ""}));
  EXPECT_EQ(ApplyJoin({}, "Welded", "10.9.0.3"), (JoinSnapshot{"Welded", "10.9.0.3"}));
  for (const char* p : {"Idle", "UserStopped", "TokenRejected"}) {
    EXPECT_EQ(ApplyJoin({}, p, "10.9.0.3"), (JoinSnapshot{p, ""}));
  }
  EXPECT_EQ(ApplyJoin({}, "Dialing", "10.9.0.3"), (JoinSnapshot{"Dialing", "10.9.0.3"}));
  for (const char* p : {"Welded", "Dialing", "Granted", "SigLive"}) EXPECT_TRUE(WantData({p, ""}));
  for (const char* p : {"", "Idle", "UserStopped", "TokenRejected", "ForceUpdateHold"}) {
    EXPECT_FALSE(WantData({p, ""})) << p;
  }
}

}  // namespace
}  // namespace vorna::state
