/*
 * Tests Gate::Filter, which takes the wanted peers, a set of busy keys and a set of keys whose
 * handshake is dead, returns the peers to configure and records them in Applied(). The cases fix
 * when a changed busy peer keeps its earlier record, that a peer with an empty key is left out,
 * that peers missing from a snapshot are forgotten, and the output order when a subnet moves
 * between peers. The sameWG comparison and the freshness helpers HandshakeDead and DeadFromHS are
 * checked at the end.
 */
#include "pkg/applygate/gate.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorna::applygate {
namespace {

// Builds an online peer from the four fields these tests vary. All other fields keep their
// defaults, so a comparison only sees what a test sets.
signal::Peer P(std::string key, std::string level, std::string ep,
               std::vector<std::string> allowed = {}) {
  signal::Peer p;
  p.public_key = std::move(key);
  p.selection_level = std::move(level);
  p.selected_endpoint = std::move(ep);
  p.allowed_ips = std::move(allowed);
  p.is_online = true;
  return p;
}

// Reduces Filter's output to its public keys, so order checks compare plain strings.
std::vector<std::string> Keys(const std::vector<signal::Peer>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.public_key);
  return out;
}

constexpr char kPunch[] = "LEVEL_3_STUN_PUNCHING";
constexpr char kLan[] = "LEVEL_1_LAN_DIRECT";

// A busy peer with a live handshake keeps its old path until it is idle; relay, via-member and
// dead-handshake moves go through at once.
TEST(GateTest, BusyChangeHeldUnlessForced) {
  struct Case {
    std::string name;
    signal::Peer next;
    KeySet dead;
    bool held;
  };
  // Applied first with no busy keys, so it becomes A's recorded state. Each case then offers its
  // own next record with A marked busy.
  const signal::Peer old = P("A", kPunch, "198.51.100.7:40000", {"10.9.0.2/32"});
  // The plain relay level is written with surrounding spaces and is still expected to pass at
  // once. Only the direct move, with A alive and busy, is held.
  const std::vector<Case> cases = {
      {"direct move while busy and alive",
       P("A", kLan, "10.201.0.2:51820", {"10.9.0.2/32"}),
       {},
       true},
      {"udp relay", P("A", "LEVEL_4_DERP_UDP", "", {"10.9.0.2/32"}), {}, false},
      {"plain relay", P("A", " LEVEL_4_DERP_PLAIN ", "", {"10.9.0.2/32"}), {}, false},
      {"via member", P("A", "LEVEL_VIA_MEMBER", "", {}), {}, false},
      {"dead handshake", P("A", kLan, "10.201.0.2:51820", {"10.9.0.2/32"}), {"A"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    // With an empty busy set nothing is held, so this call records `old` unconditionally.
    ASSERT_EQ(g.Filter({old}, {}, {}).size(), 1u);
    auto out = g.Filter({c.next}, {"A"}, c.dead);
    ASSERT_EQ(out.size(), 1u);
    // Held cases must return, and keep in Applied(), the old record; the others take the new one.
    const signal::Peer& want = c.held ? old : c.next;
    EXPECT_TRUE(sameWG(out[0], want));
    EXPECT_EQ(out[0].selection_level, want.selection_level);
    EXPECT_EQ(g.Applied().at("A").selection_level, want.selection_level);
  }
}

// Trace: the punch path is applied, then the LAN record is offered twice with A busy and held both
// times. The third call has no busy keys, so the LAN endpoint goes out and is recorded.
TEST(GateTest, HeldPeerAppliedOnceIdle) {
  Gate g;
  g.Filter({P("A", kPunch, "198.51.100.7:40000")}, {}, {});
  const signal::Peer lan = P("A", kLan, "10.201.0.2:51820");
  EXPECT_EQ(g.Filter({lan}, {"A"}, {})[0].selection_level, kPunch);
  // Held again on a repeated snapshot: the previous record stays, nothing drifts.
  EXPECT_EQ(g.Filter({lan}, {"A"}, {})[0].selection_level, kPunch);
  EXPECT_EQ(g.Filter({lan}, {}, {})[0].selected_endpoint, "10.201.0.2:51820");
  EXPECT_EQ(g.Applied().at("A").selection_level, kLan);
}

// A's new record differs only in node_id, which sameWG ignores, so it passes despite A being busy.
// B is new, and the peer with an empty key is expected to be dropped.
TEST(GateTest, UnchangedBusyPeerTakesNewRecordAndOthersPassThrough) {
  Gate g;
  signal::Peer a = P("A", kLan, "10.201.0.2:51820", {"10.9.0.2/32"});
  g.Filter({a}, {}, {});
  a.node_id = "renamed";  // not a WireGuard field
  signal::Peer b = P("B", kLan, "10.201.0.3:51820");
  auto out = g.Filter({a, P("", kLan, "x:1"), b}, {"A", "B"}, {});
  EXPECT_EQ(Keys(out), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(g.Applied().at("A").node_id, "renamed");
}

// The second snapshot lacks A, so A is dropped from Applied(). When A returns, the busy mark does
// not hold it.
TEST(GateTest, ForgetsPeersNoLongerWanted) {
  Gate g;
  g.Filter({P("A", kPunch, "1.2.3.4:5"), P("B", kLan, "10.201.0.3:1")}, {}, {});
  g.Filter({P("B", kLan, "10.201.0.3:1")}, {}, {});
  EXPECT_FALSE(g.Applied().contains("A"));
  // A returning peer is new: a busy mark cannot hold it on a path from before it left.
  auto out = g.Filter({P("A", kLan, "10.201.0.2:1")}, {"A"}, {});
  EXPECT_EQ(out[0].selection_level, kLan);
  g.Reset();
  EXPECT_TRUE(g.Applied().empty());
}

// A route moving from A to B: B (gaining) is configured before A (losing), so the subnet always
// has an owner; order among equals stays as given.
TEST(GateTest, RouteMoveAddsBeforeDrop) {
  Gate g;
  g.Filter({P("A", kLan, "a:1", {"10.9.0.2/32", "192.168.7.0/24"}),
            P("B", kLan, "b:1", {"10.9.0.3/32"}), P("C", kLan, "c:1", {"10.9.0.4/32"})},
           {}, {});
  auto out = g.Filter({P("A", kLan, "a:1", {"10.9.0.2/32"}), P("C", kLan, "c:1", {"10.9.0.4/32"}),
                       P("B", kLan, "b:1", {"10.9.0.3/32", "192.168.7.0/24"}),
                       P("D", kLan, "d:1", {"10.9.0.5/32"})},
                      {}, {});
  EXPECT_EQ(Keys(out), (std::vector<std::string>{"B", "D", "C", "A"}));
}

// sameWG compares allowed IPs in order, and via_pub takes part in the comparison too.
TEST(GateTest, AllowedIpOrderCountsAsChange) {
  EXPECT_TRUE(sameWG(P("A", kLan, "e:1", {"x", "y"}), P("A", kLan, "e:1", {"x", "y"})));
  EXPECT_FALSE(sameWG(P("A", kLan, "e:1", {"x", "y"}), P("A", kLan, "e:1", {"y", "x"})));
  signal::Peer via = P("A", kLan, "e:1");
  via.via_pub = "V";
  EXPECT_FALSE(sameWG(via, P("A", kLan, "e:1")));
}

TEST(HandshakeTest, DeadAndAlive) {
  // Zero and negative times count as no handshake, so they are dead. An age of 180 s is still
  // alive and 181 s is dead, which puts the cut-off at 180 s inclusive.
  const int64_t now = 1'800'000'000;
  struct Case {
    int64_t t;
    bool dead;
  } cases[] = {{0, true},          {-5, true},        {now - 20, false},
               {now - 180, false}, {now - 181, true}, {now, false}};
  for (const auto& c : cases) EXPECT_EQ(HandshakeDead(c.t, now), c.dead) << c.t;

  FakeClock clock(FromUnixSeconds(now));
  // DeadFromHS ages each time against the fake clock's wall time. A (zero) and C (600 s old) are
  // dead, and B (20 s old) is not.
  EXPECT_EQ(DeadFromHS({{"A", 0}, {"B", now - 20}, {"C", now - 600}}, clock), (KeySet{"A", "C"}));
  EXPECT_TRUE(DeadFromHS({}, clock).empty());
}

}  // namespace
}  // namespace vorna::applygate
