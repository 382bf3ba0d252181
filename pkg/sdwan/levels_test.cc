/*
 * Table tests for the level helpers: display texts and predicates, relay needs, direct endpoint
 * filtering, WireGuard endpoint mapping with recording register functions, and the centre allowed
 * IPs. They also cover handshake age texts, public IPv4 checks, relay policies, the relay ladder
 * and the lost-peer watch. Each row carries its input and expected output, and the loops print the
 * input on failure.
 */
#include "pkg/sdwan/levels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorna::sdwan {
namespace {

using ::testing::ElementsAre;

TEST(Levels, DisplayTextsAndPredicates) {
  struct Case {
    std::string level;
    const char* label;
    const char* shortText;
    const char* group;
    bool tcp;
    bool placeholder;
  };
  // Padded rows show that the display functions and predicates trim. The lowercase row shows that
  // matching is case-sensitive, so an unknown level is shown as itself with no short text.
  for (const Case& c : {
           Case{"LEVEL_1_LAN_DIRECT", "P2P网络(局域网)", "P2P", "P2P 网络", false, false},
           Case{"LEVEL_2_IPV6_DIRECT", "P2P网络(IPv6)", "P2P", "P2P 网络", false, false},
           Case{" LEVEL_3_STUN_PUNCHING\n", "P2P网络", "P2P", "P2P 网络", false, false},
           Case{"LEVEL_VIA_MEMBER", "成员借路", "借路", "成员借路", false, false},
           Case{"LEVEL_4_TURN_RELAY", "沃纳中继", "中继", "沃纳中继", false, false},
           Case{"LEVEL_4_DERP_UDP", "沃纳中继", "中继", "沃纳中继", false, true},
           Case{"LEVEL_4_DERP_PLAIN", "沃纳中继", "中继", "沃纳中继", true, true},
           Case{"\tLEVEL_4_DERP_FALLBACK", "沃纳保障线路", "保障", "沃纳保障", true, true},
           Case{" SOMETHING_NEW ", "SOMETHING_NEW", "", "SOMETHING_NEW", false, false},
           Case{"level_1_lan_direct", "level_1_lan_direct", "", "level_1_lan_direct", false, false},
           Case{"  ", "未知", "", "尚未建立连接", false, false},
           Case{"", "未知", "", "尚未建立连接", false, false},
       }) {
    EXPECT_EQ(LevelLabel(c.level), c.label) << c.level;
    EXPECT_EQ(LevelShort(c.level), c.shortText) << c.level;
    EXPECT_EQ(LevelGroup(c.level), c.group) << c.level;
    EXPECT_EQ(IsDERPTCPLevel(c.level), c.tcp) << c.level;
    EXPECT_EQ(IsRelayPlaceholder(c.level), c.placeholder) << c.level;
  }
}

TEST(Levels, NeedUplinkFromLevels) {
  struct Case {
    std::vector<std::string> levels;
    NeedUplink want;
  };
  for (const Case& c : {
           // Empty and blank-only lists both fall back on UDP, and direct levels need nothing.
           // LEVEL_VIA_MEMBER adds nothing beside the UDP entry.
           Case{{}, {.UDP = true}},
           Case{{"", "  "}, {.UDP = true}},
           Case{{"LEVEL_1_LAN_DIRECT", "LEVEL_3_STUN_PUNCHING"}, {}},
           Case{{" LEVEL_4_DERP_PLAIN ", "", "LEVEL_4_DERP_FALLBACK"},
                {.Plain = true, .TLS = true}},
           Case{{"LEVEL_4_DERP_UDP", "LEVEL_VIA_MEMBER"}, {.UDP = true}},
       }) {
    EXPECT_EQ(NeedUplinkFromLevels(c.levels), c.want) << ::testing::PrintToString(c.levels);
  }
}

TEST(Levels, DirectUDPEndpoint) {
  struct Case {
    const char* level;
    const char* endpoint;
    const char* want;
  };
  for (const Case& c : {
           // Rows cover trimming of the endpoint, the three refused ports, a bracketed IPv6
           // endpoint kept with its brackets, a missing port or host, and non-direct levels.
           Case{"LEVEL_1_LAN_DIRECT", "192.168.1.5:51820", "192.168.1.5:51820"},
           Case{"LEVEL_1_LAN_DIRECT", " 192.168.1.5:51820 ", "192.168.1.5:51820"},
           Case{"LEVEL_1_LAN_DIRECT", "192.168.1.5:8443", ""},
           Case{"LEVEL_3_STUN_PUNCHING", "203.0.113.4:443", ""},
           Case{"LEVEL_3_STUN_PUNCHING", "203.0.113.4:8444", ""},
           Case{"LEVEL_2_IPV6_DIRECT", "[2001:db8::1]:51820", "[2001:db8::1]:51820"},
           Case{"LEVEL_1_LAN_DIRECT", "192.168.1.5", ""},
           Case{"LEVEL_1_LAN_DIRECT", ":51820", ""},
           Case{"LEVEL_1_LAN_DIRECT", "192.168.1.5:", ""},
           Case{"LEVEL_4_DERP_UDP", "192.168.1.5:51820", ""},
           Case{"LEVEL_VIA_MEMBER", "192.168.1.5:51820", ""},
       }) {
    EXPECT_EQ(DirectUDPEndpoint(c.level, c.endpoint), c.want) << c.level << " " << c.endpoint;
  }
}

TEST(Levels, MapPeerWGEndpoint) {
  std::vector<std::string> calls;
  // The recording functions log each call, so the test can check which relay client was asked and
  // how often.
  RegisterFunc tcp = [&](const std::string& pub) -> Result<int> {
    calls.push_back("tcp " + pub);
    return 40001;
  };
  RegisterFunc udp = [&](const std::string& pub) -> Result<int> {
    calls.push_back("udp " + pub);
    return 40002;
  };
  RegisterFunc failing = [](const std::string&) -> Result<int> { return Failf("boom"); };
  RegisterFunc zero = [](const std::string&) -> Result<int> { return 0; };

  EXPECT_EQ(MapPeerWGEndpoint("LEVEL_4_DERP_FALLBACK", "1.2.3.4:5000", "K", tcp, udp),
            "127.0.0.1:40001");
  EXPECT_EQ(MapPeerWGEndpoint("LEVEL_4_DERP_PLAIN", "", "K", tcp, udp), "127.0.0.1:40001");
  EXPECT_EQ(MapPeerWGEndpoint(" LEVEL_4_DERP_UDP ", "1.2.3.4:5000", "K", tcp, udp),
            "127.0.0.1:40002");
  // The fallback and plain levels both use the TCP function and the UDP level uses the UDP
  // function, each once; the selected endpoint is ignored.
  EXPECT_THAT(calls, ElementsAre("tcp K", "tcp K", "udp K"));
  calls.clear();

  EXPECT_EQ(MapPeerWGEndpoint("LEVEL_3_STUN_PUNCHING", "1.2.3.4:5000", "K", tcp, udp),
            "1.2.3.4:5000");
  EXPECT_EQ(MapPeerWGEndpoint("LEVEL_VIA_MEMBER", "1.2.3.4:5000", "K", tcp, udp), "");
  EXPECT_EQ(MapPeerWGEndpoint("LEVEL_4_TURN_RELAY", "1.2.3.4:5000", "K", tcp, udp), "");
  EXPECT_EQ(MapPeerWGEndpoint("LEVEL_1_LAN_DIRECT", "1.2.3.4:443", "K", tcp, udp), "");
  EXPECT_EQ(MapPeerWGEndpoint("", "1.2.3.4:5000", "K", tcp, udp), "");
  // Direct, via-member, TURN and blank levels never register with a relay client.
  EXPECT_TRUE(calls.empty());

  // A failing registration, port 0 and an empty UDP function each give no endpoint.
  EXPECT_EQ(MapPeerWGEndpoint("LEVEL_4_DERP_FALLBACK", "", "K", failing, udp), "");
  EXPECT_EQ(MapPeerWGEndpoint("LEVEL_4_DERP_FALLBACK", "", "K", zero, udp), "");
  EXPECT_EQ(MapPeerWGEndpoint("LEVEL_4_DERP_UDP", "", "K", tcp, nullptr), "");
}

TEST(Levels, CenterAllowedIPs) {
  EXPECT_THAT(CenterAllowedIPs({"10.9.0.0/16", "192.168.10.0/24", "10.9.0.7"}, "10.9.0.0/24"),
              ElementsAre("192.168.10.0/24", "10.9.0.7/32"));
  EXPECT_THAT(CenterAllowedIPs({"", "not-an-ip"}, "10.20.0.0/16"), ElementsAre("10.20.0.1/32"));
  // A subnet with trailing junk, or an empty one, gives the default gateway.
  EXPECT_THAT(CenterAllowedIPs({}, "10.9.0.1/32x"), ElementsAre("10.9.0.1/32"));
  EXPECT_THAT(CenterAllowedIPs({}, ""), ElementsAre("10.9.0.1/32"));
  // Full-length prefixes stay even inside the overlay; other CIDRs become canonical; without an
  // overlay subnet nothing is dropped for lying inside it.
  EXPECT_THAT(CenterAllowedIPs({" 10.9.0.9/32 ", "172.16.5.9/16", "10.9.0.0/24"}, "10.9.0.0/24"),
              ElementsAre("10.9.0.9/32", "172.16.0.0/16"));
  EXPECT_THAT(CenterAllowedIPs({"10.9.0.0/24"}, "bogus"), ElementsAre("10.9.0.0/24"));
  // An IPv6 host keeps a host-sized prefix.
  EXPECT_THAT(CenterAllowedIPs({"2001:db8::7/128", "2001:db8::8", "2001:db8::/48"}, "10.9.0.0/24"),
              ElementsAre("2001:db8::7/128", "2001:db8::8/128", "2001:db8::/48"));
  EXPECT_EQ(overlayGateway32("10.9.3.0/24"), "10.9.3.1/32");
  // An IPv6 subnet is not used for the gateway.
  EXPECT_EQ(overlayGateway32("2001:db8::/64"), "10.9.0.1/32");
}

TEST(Levels, HandshakeAgeText) {
  const int64_t now = 1'800'000'000;
  struct Case {
    int64_t last;
    const char* want;
  };
  // Rows sit on each boundary: 59 and 60 seconds, 3599 and 3600 seconds. A handshake 30 s in the
  // future reads like one under two seconds old, and 0 or negative times give the no-handshake
  // text.
  for (const Case& c : {
           Case{0, "未知"},
           Case{-5, "未知"},
           Case{now - 1, "刚刚"},
           Case{now + 30, "刚刚"},
           Case{now - 59, "59秒前"},
           Case{now - 60, "1分钟前"},
           Case{now - 3599, "59分钟前"},
           Case{now - 3600, "1小时前"},
           Case{now - 7 * 3600 - 5, "7小时前"},
       }) {
    EXPECT_EQ(HandshakeAgeText(c.last, now), c.want) << c.last;
  }
}

TEST(Levels, IsPublicIPv4AndEndpointHost) {
  struct Case {
    const char* ip;
    bool want;
  };
  for (const Case& c : {
           Case{"100.64.0.1", false},
           Case{"100.127.255.255", false},
           Case{"100.128.0.1", true},
           Case{"100.63.255.255", true},
           Case{"172.31.0.1", false},
           Case{"::ffff:8.8.8.8", true},
           Case{"8.8.8.8", true},
           Case{"2001:db8::1", false},
           Case{"127.0.0.1", false},
           Case{"0.0.0.0", false},
           Case{"224.0.0.1", false},
           Case{"169.254.1.1", false},
           Case{"192.168.1.1", false},
           Case{"10.1.1.1", false},
           Case{"junk", false},
           Case{"", false},
       }) {
    EXPECT_EQ(isPublicIPv4(c.ip), c.want) << c.ip;
  }
  EXPECT_EQ(endpointHost(" 1.2.3.4:3478 "), "1.2.3.4");
  // SplitHostPort strips the IPv6 brackets from the host.
  EXPECT_EQ(endpointHost("[2001:db8::1]:3478"), "2001:db8::1");
  // Without a port, the trimmed text is the host.
  EXPECT_EQ(endpointHost("stun.example "), "stun.example");
  EXPECT_EQ(endpointHost("   "), "");
}

TEST(Levels, RelayPolicies) {
  EndpointPolicy u = DERPUDPPolicy(std::nullopt);
  EXPECT_EQ(u.SelectionLevel, "LEVEL_4_DERP_UDP");
  EXPECT_EQ(u.Endpoint, "0.0.0.0:34780");
  EXPECT_EQ(u.DERPRegionID, "default-cn");
  EXPECT_TRUE(u.UseDERPFallback);

  // A node with no region and port 0 keeps both placeholders even though it has a hostname.
  EndpointPolicy p = DERPPlainPolicy(DERPNodeConfig{.RegionID = "", .Hostname = "r1", .Port = 0});
  EXPECT_EQ(p.Endpoint, "0.0.0.0:8443");  // no usable port: placeholder
  EXPECT_EQ(p.DERPRegionID, "default-cn");
  p = DERPPlainPolicy(DERPNodeConfig{.RegionID = "hz", .Hostname = "r1", .Port = 9000});
  EXPECT_EQ(p.Endpoint, "r1:9000");
  EXPECT_EQ(p.DERPRegionID, "hz");

  EndpointPolicy t = derpPlaceholder(std::nullopt);
  EXPECT_EQ(t.SelectionLevel, "LEVEL_4_DERP_FALLBACK");
  EXPECT_EQ(t.Endpoint, "0.0.0.0:443");
  EXPECT_EQ(t.DERPRegionID, "default-cn");
  // The guaranteed line takes the node as it is, without checks.
  t = derpPlaceholder(DERPNodeConfig{.RegionID = "", .Hostname = "", .Port = 0});
  EXPECT_EQ(t.Endpoint, ":0");
  EXPECT_EQ(t.DERPRegionID, "");
}

TEST(Levels, RelayLadder) {
  // all, plain, tls and none differ only in their availability flags; no node is set, so every
  // policy carries a placeholder endpoint.
  const AutoAvail all{.UDP = true, .Plain = true, .TLS = true};
  const AutoAvail plain{.Plain = true};
  const AutoAvail tls{.TLS = true};
  const AutoAvail none{};
  struct Case {
    const char* name;
    const AutoAvail& avail;
    std::string current;
    bool stay;
    std::string want;
  };
  for (const Case& c : {
           // Trace for "plain only direct->plain": NextAutoRelay restarts at FirstAutoRelay, which
           // skips UDP and returns plain. For "nothing stay", NextAutoRelay from UDP finds neither
           // plain nor TLS, and the stay step finds UDP unavailable, so the level is blank.
           Case{"all direct->udp", all, "LEVEL_3_STUN_PUNCHING", false, "LEVEL_4_DERP_UDP"},
           Case{"all empty->udp", all, "", false, "LEVEL_4_DERP_UDP"},
           Case{"all via->udp", all, "LEVEL_VIA_MEMBER", false, "LEVEL_4_DERP_UDP"},
           Case{"all udp->plain", all, "LEVEL_4_DERP_UDP", false, "LEVEL_4_DERP_PLAIN"},
           Case{"all plain->tls", all, "LEVEL_4_DERP_PLAIN", false, "LEVEL_4_DERP_FALLBACK"},
           Case{"all tls->end", all, "LEVEL_4_DERP_FALLBACK", false, ""},
           Case{"all tls stays", all, "LEVEL_4_DERP_FALLBACK", true, "LEVEL_4_DERP_FALLBACK"},
           Case{"untrimmed is unknown", all, " LEVEL_1_LAN_DIRECT", false, ""},
           Case{"plain only plain stays", plain, "LEVEL_4_DERP_PLAIN", true, "LEVEL_4_DERP_PLAIN"},
           Case{"plain only plain->end", plain, "LEVEL_4_DERP_PLAIN", false, ""},
           Case{"plain only udp->plain", plain, "LEVEL_4_DERP_UDP", false, "LEVEL_4_DERP_PLAIN"},
           Case{"plain only direct->plain", plain, "LEVEL_1_LAN_DIRECT", true,
                "LEVEL_4_DERP_PLAIN"},
           Case{"tls only udp->tls", tls, "LEVEL_4_DERP_UDP", false, "LEVEL_4_DERP_FALLBACK"},
           Case{"udp stays on udp", AutoAvail{.UDP = true}, "LEVEL_4_DERP_UDP", true,
                "LEVEL_4_DERP_UDP"},
           Case{"nothing", none, "LEVEL_1_LAN_DIRECT", false, ""},
           Case{"nothing stay", none, "LEVEL_4_DERP_UDP", true, ""},
       }) {
    // stay selects StayOrNextAutoRelay, otherwise NextAutoRelay is used; only the chosen level is
    // compared.
    EndpointPolicy got =
        c.stay ? c.avail.StayOrNextAutoRelay(c.current) : c.avail.NextAutoRelay(c.current);
    EXPECT_EQ(got.SelectionLevel, c.want) << c.name;
  }
  AutoAvail with_node{.UDP = true,
                      .UDPNode = DERPNodeConfig{.RegionID = "sh", .Hostname = "u1", .Port = 34780}};
  // With a node on the UDP rung, its hostname, port and region replace the placeholders.
  EndpointPolicy first = with_node.FirstAutoRelay();
  EXPECT_EQ(first.Endpoint, "u1:34780");
  EXPECT_EQ(first.DERPRegionID, "sh");
}

// Each row is one independent call. The limits are 120 s for a healthy handshake and 15 s of
// watching, so ages above 135 s are due at once.
TEST(Levels, LostDue) {
  const int64_t hs = 1'000'000;
  struct Step {
    const char* name;
    bool reached, online;
    int64_t age, hs_unix;
    LostWatch watch;
    int64_t now;
    bool due;
    LostWatch want;
  };
  // Traces: at 130 s with no watch, a watch {hs, now} starts. At 140 s, a 10 s old watch holds. At
  // 140 s without a watch, 140 > 135, so the peer is due. In "new handshake clears", hs+5 differs
  // from the watch's hs. In "old watch, zero hs", the watch is 30 s old, the age is 130 and hs is
  // 0, so the peer is due.
  for (const Step& s : {
           Step{"never reached", false, true, 500, hs, {}, hs + 500, false, {}},
           Step{"offline", true, false, 500, hs, {hs, hs + 1}, hs + 500, false, {}},
           Step{"healthy", true, true, 120, hs, {hs, hs + 1}, hs + 120, false, {}},
           Step{"130s starts a watch", true, true, 130, hs, {}, hs + 130, false, {hs, hs + 130}},
           Step{"140s held by a young watch",
                true,
                true,
                140,
                hs,
                {hs, hs + 130},
                hs + 140,
                false,
                {hs, hs + 130}},
           Step{"140s without watch is due", true, true, 140, hs, {}, hs + 140, true, {}},
           Step{"watch from 125s, 16s later",
                true,
                true,
                141,
                hs,
                {hs, hs + 125},
                hs + 141,
                true,
                {}},
           Step{"new handshake clears",
                true,
                true,
                130,
                hs + 5,
                {hs, hs + 100},
                hs + 135,
                false,
                {}},
           Step{"old watch, zero hs", true, true, 130, 0, {hs, hs + 100}, hs + 130, true, {}},
           Step{"old watch, hs moved but watch had none",
                true,
                true,
                130,
                hs,
                {0, hs + 100},
                hs + 130,
                false,
                {0, hs + 100}},
       }) {
    // Both due and the returned watch are checked, so each row also fixes whether the watch is
    // started, kept or cleared.
    auto [due, w] = LostDue(s.reached, s.online, s.age, s.hs_unix, s.watch, s.now);
    EXPECT_EQ(due, s.due) << s.name;
    EXPECT_EQ(w, s.want) << s.name;
  }
}

}  // namespace
}  // namespace vorna::sdwan
