/*
 * Table-driven checks of the pair policy. Each case builds a viewer and a peer with Behind, runs
 * ChoosePairPath, and compares level and endpoint. It then swaps the two and requires the same
 * level, so each row tests both directions. A second test runs GlobalIPv6Of over bracketed, bare,
 * scoped, v4-mapped, loopback, IPv4, empty and unclosed inputs.
 */
#include "testbed/control/pair_policy.h"

#include <gtest/gtest.h>

namespace vorna::testbed {
namespace {

constexpr char kRelay[] = "LEVEL_4_DERP_UDP";

// Builds facts in the field order of PairFacts; LAN ranges and IPv6 default to none.
PairFacts Behind(std::string nat, std::string local, std::string mapped,
                 std::vector<std::string> lans = {}, std::string v6 = "") {
  return PairFacts{std::move(nat), std::move(local), std::move(mapped), std::move(lans),
                   std::move(v6)};
}

TEST(PairPolicy, ChoosesThePathFromBothSidesFacts) {
  const PairFacts home_a =
      Behind("port_restricted_cone", "192.168.1.2", "198.51.100.1:40000", {"192.168.1.0/24"});
  const PairFacts home_b =
      Behind("port_restricted_cone", "192.168.1.3", "198.51.100.1:40001", {"192.168.1.0/24"});
  // Has the same LAN range and local address as home_b but another public host, so SameLAN fails
  // and the two cones punch instead.
  const PairFacts other_site =
      Behind("port_restricted_cone", "192.168.1.3", "198.51.100.7:40001", {"192.168.1.0/24"});
  const PairFacts sym = Behind("symmetric", "192.168.2.2", "198.51.100.2:51000");
  const PairFacts full = Behind("full_cone", "192.168.3.2", "198.51.100.3:52000");
  const PairFacts restricted = Behind("restricted_cone", "192.168.4.2", "198.51.100.4:53000");
  const PairFacts v6_a =
      Behind("symmetric", "192.168.5.2", "198.51.100.5:54000", {}, "2001:db8::5");
  const PairFacts v6_b =
      Behind("symmetric", "192.168.6.2", "198.51.100.6:55000", {}, "2001:db8::6");
  // Its mapping is a bracketed IPv6 endpoint, which supplies a port for the IPv6 level, while its
  // unknown NAT type rules out punching.
  const PairFacts v6_only = Behind("unknown", "", "[2001:db8::7]:56000", {}, "2001:db8::7");
  const PairFacts v6_no_port = Behind("unknown", "", "", {}, "2001:db8::8");
  // Empty facts mean no port, no host and no NAT type, so only the relay level can come out.
  const PairFacts silent = Behind("", "", "");
  struct Case {
    const char* name;
    PairFacts viewer, peer;
    const char* level;
    const char* endpoint;
  };
  // "neither port known" reaches the relay because the IPv6 level needs at least one port and
  // punching needs the peer's. "IPv6 on one side only" misses the IPv6 level, and the unknown NAT
  // type blocks punching.
  for (const Case& c : {
           Case{"same public address and LAN", home_a, home_b, "LEVEL_1_LAN_DIRECT",
                "192.168.1.3:40001"},
           // The same private range at another site is no LAN of ours.
           Case{"same range elsewhere", home_a, other_site, "LEVEL_3_STUN_PUNCHING",
                "198.51.100.7:40001"},
           Case{"cone pair", home_a, full, "LEVEL_3_STUN_PUNCHING", "198.51.100.3:52000"},
           Case{"symmetric to full cone", sym, full, "LEVEL_3_STUN_PUNCHING", "198.51.100.3:52000"},
           Case{"full cone to symmetric", full, sym, "LEVEL_3_STUN_PUNCHING", "198.51.100.2:51000"},
           Case{"symmetric to address-restricted", sym, restricted, "LEVEL_3_STUN_PUNCHING",
                "198.51.100.4:53000"},
           Case{"symmetric to port-restricted", sym, home_a, kRelay, ""},
           Case{"port-restricted to symmetric", home_a, sym, kRelay, ""},
           Case{"both symmetric without IPv6", sym, sym, kRelay, ""},
           Case{"both with IPv6", v6_a, v6_b, "LEVEL_2_IPV6_DIRECT", "[2001:db8::6]:55000"},
           Case{"IPv6 only peer", v6_a, v6_only, "LEVEL_2_IPV6_DIRECT", "[2001:db8::7]:56000"},
           // A member without IPv4 has no STUN mapping: its port is unknown, so the other side
           // waits for its handshake.
           Case{"IPv6 peer without a port", v6_a, v6_no_port, "LEVEL_2_IPV6_DIRECT", ""},
           Case{"IPv6 viewer without a port", v6_no_port, v6_a, "LEVEL_2_IPV6_DIRECT",
                "[2001:db8::5]:54000"},
           Case{"neither port known", v6_no_port, v6_no_port, kRelay, ""},
           Case{"IPv6 on one side only", full, v6_only, kRelay, ""},
           Case{"no facts yet", home_a, silent, kRelay, ""},
           Case{"unknown NAT", silent, full, kRelay, ""},
       }) {
    // The relay level passed in is what every case that fits no direct path expects back.
    const PairChoice got = ChoosePairPath(c.viewer, c.peer, kRelay);
    EXPECT_EQ(got.level, c.level) << c.name;
    EXPECT_EQ(got.endpoint, c.endpoint) << c.name;
    // A path is the same kind seen from either end, or one side would talk into a relay that
    // the other never uses.
    EXPECT_EQ(ChoosePairPath(c.peer, c.viewer, kRelay).level, got.level) << c.name;
  }
}

TEST(PairPolicy, GlobalIPv6OnlyFromGlobalAddresses) {
  struct Case {
    const char* endpoint;
    const char* want;
  };
  for (const Case& c :
       {Case{"[2001:db8::1]:8080", "2001:db8::1"}, Case{"2001:db8::2", "2001:db8::2"},
        Case{"[fe80::1]:8080", ""}, Case{"[fe80::1%eth0]:8080", ""},
        Case{"[::ffff:10.0.0.1]:80", ""}, Case{"[::1]:80", ""}, Case{"10.201.0.11:40000", ""},
        Case{"", ""}, Case{"[2001:db8::1", ""}}) {
    EXPECT_EQ(GlobalIPv6Of(c.endpoint), c.want) << c.endpoint;
  }
}

}  // namespace
}  // namespace vorna::testbed
